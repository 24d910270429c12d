// libFuzzer target for what the registry daemon reads from a request before
// any store or key is touched: the route of a method and path, and the
// codes or licence terms of a body. The first byte picks the content type
// and the command; the rest is the body, its first line also the path.
// A broken promise traps, so that libFuzzer reports it like a crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tarn_machine_registryd/routes.h"

namespace {

using tarn::registryd::CodeEntry;
using tarn::registryd::Refusal;

void Check(bool promise) {
  if (!promise) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  static constexpr const char* kTypes[] = {"application/json", "text/plain",
                                           "Application/JSON; charset=utf-8",
                                           "text/html"};
  const char* type = kTypes[pick & 3];
  const bool enroll = (pick & 4) != 0;

  const auto codes = tarn::registryd::ParseCodes(type, body, enroll);
  if (const auto* entries = std::get_if<std::vector<CodeEntry>>(&codes)) {
    Check(entries->size() <= tarn::registryd::kMaxCodes);
    for (const CodeEntry& entry : *entries) {
      // A label the tool would refuse never reaches the registry.
      if (enroll && !entry.refused) {
        Check(!entry.label.empty());
      }
    }
  } else {
    const Refusal& refusal = std::get<Refusal>(codes);
    Check(refusal.status >= 400 && refusal.status < 500);
  }
  tarn::registryd::ParseLicenceAsk(type, body);

  const std::string_view path = body.substr(0, body.find('\n'));
  for (const char* method : {"GET", "POST", "HEAD"}) {
    const auto route = tarn::registryd::MatchRoute(method, path);
    if (const auto* refusal = std::get_if<Refusal>(&route)) {
      Check(refusal->status == 400 || refusal->status == 404 ||
            refusal->status == 405);
    }
  }
  if (const auto decoded = tarn::registryd::PercentDecode(path)) {
    Check(decoded->size() <= path.size());
  }
  return 0;
}
