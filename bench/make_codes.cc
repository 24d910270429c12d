// make_codes KEY_FILE COUNT [SEED]: writes COUNT printed machine codes, one a
// line, sealed under the key in KEY_FILE the way tarn_machine_id seals them.
// The codes vary as codes from many hosts do, and about one in fifty has a
// character changed, so that both sides of the benchmark also meet codes
// that do not open.

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tarn_common/base64.h"
#include "tarn_common/key.h"
#include "utils/base/strings.h"

namespace {

std::string Hex(std::mt19937& rng, int digits) {
  std::string hex;
  for (int i = 0; i < digits; ++i) hex += utils::kHexDigits[rng() % 16];
  return hex;
}

std::string MachineCode(std::mt19937& rng) {
  auto one_in = [&](unsigned n) { return rng() % n == 0; };
  std::string code = one_in(20)
                         ? "error"
                         : Hex(rng, 8) + "-" + Hex(rng, 4) + "-" + Hex(rng, 4) +
                               "-" + Hex(rng, 4) + "-" + Hex(rng, 12);
  code += '^';
  if (!one_in(30)) {
    std::string mac = one_in(5)   ? "52:54:00"
                      : one_in(4) ? "02:42:ac"
                                  : "00:1a:2b";
    for (int i = 0; i < 3; ++i) mac += ":" + Hex(rng, 2);
    code += mac;
  }
  code += '^';
  if (!one_in(30)) {
    code += one_in(20) ? "169.254." : "10." + std::to_string(rng() % 256) + ".";
    code += std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
  }
  code += '^';
  switch (rng() % 10) {
    case 0:
      break;  // offline
    case 1:
      code += "2001:db8:" + Hex(rng, 4) + "::" + Hex(rng, 3);
      break;
    case 2:
      code += "<html><body>502 Bad Gateway</body></html>\n";
      break;
    default:
      code += "203.0." + std::to_string(rng() % 256) + "." +
              std::to_string(rng() % 256) + "\n";
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_codes KEY_FILE COUNT [SEED]\n");
    return 2;
  }
  auto key = tarn::LoadKeyFile(argv[1]);
  if (!key) {
    std::fprintf(stderr, "make_codes: %s\n", key.error().message.c_str());
    return 2;
  }
  long count = std::atol(argv[2]);
  std::mt19937 rng(argc > 3 ? static_cast<unsigned>(std::atol(argv[3])) : 1);
  std::string out;
  for (long i = 0; i < count; ++i) {
    std::string printed = tarn::Base64Encode(*key, MachineCode(rng));
    if (rng() % 50 == 0) {
      char& c = printed[printed.size() / 2];
      c = c == 'A' ? 'B' : 'A';
    }
    out += printed;
    out += '\n';
    if (out.size() > (1 << 16)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
