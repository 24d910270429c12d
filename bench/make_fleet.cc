// make_fleet KEY_FILE COUNT [FIRST [PRODUCT]]: writes COUNT lines "LABEL
// CODE" for COUNT distinct machines (machines FIRST to FIRST + COUNT - 1),
// each with a UUID and a hardware address of its own, sealed under the key
// in KEY_FILE the way tarn_machine_id seals them: what a fleet collection
// gives. With PRODUCT, every machine has that product identifier instead
// (boards that ship one UUID).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarn_common/base64.h"
#include "tarn_common/key.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: make_fleet KEY_FILE COUNT [FIRST [PRODUCT]]\n");
    return 2;
  }
  auto key = tarn::LoadKeyFile(argv[1]);
  if (!key) {
    std::fprintf(stderr, "make_fleet: %s\n", key.error().message.c_str());
    return 2;
  }
  const unsigned long count = std::strtoul(argv[2], nullptr, 10);
  const unsigned long first = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
  const std::string shared = argc > 4 ? argv[4] : "";
  std::string out;
  for (unsigned long n = first; n < first + count; ++n) {
    const auto i = static_cast<unsigned>(n);
    char plain[128];
    std::snprintf(plain, sizeof plain,
                  "%08x-%04x-4%03x-8%03x-%012lx^00:1b:%02x:%02x:%02x:%02x^"
                  "10.%u.%u.%u^203.0.%u.%u\n",
                  i * 2654435761u, i & 0xffff, i % 4096, (i >> 12) % 4096, n,
                  (i >> 24) & 255, (i >> 16) & 255, (i >> 8) & 255, i & 255,
                  (i >> 16) & 255, (i >> 8) & 255, i & 255, (i >> 8) & 255,
                  i & 255);
    std::string code = plain;
    if (!shared.empty()) code = shared + code.substr(code.find('^'));
    out += "host-" + std::to_string(n) + " " + tarn::Base64Encode(*key, code) +
           "\n";
    if (out.size() > (1 << 16)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
