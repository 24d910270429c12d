// The verdicts' names apart from the decision, so that a program printing
// a verdict it did not make (tarn_machine_licence, over the shared library)
// links these alone.

#include <array>
#include <utility>

#include "tarn_licence/verdict.h"

namespace tarn::licence {
namespace {

constexpr std::array<std::pair<Verdict, std::string_view>, 12> kNames = {{
    {Verdict::kMalformed, "malformed"},
    {Verdict::kUnknownKey, "unknown-key"},
    {Verdict::kBadSignature, "bad-signature"},
    {Verdict::kRevoked, "revoked"},
    {Verdict::kWrongProduct, "wrong-product"},
    {Verdict::kMissingFeature, "missing-feature"},
    {Verdict::kNotYetValid, "not-yet-valid"},
    {Verdict::kExpired, "expired"},
    {Verdict::kClockBehind, "clock-behind"},
    {Verdict::kIdentityUnreadable, "identity-unreadable"},
    {Verdict::kOtherMachine, "other-machine"},
    {Verdict::kValid, "valid"},
}};

}  // namespace

std::string_view VerdictName(Verdict verdict) {
  for (const auto& [v, name] : kNames) {
    if (v == verdict) return name;
  }
  return "malformed";
}

std::optional<Verdict> VerdictFromName(std::string_view name) {
  for (const auto& [v, known] : kNames) {
    if (known == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string_view> BoundElementNames(unsigned differing) {
  std::vector<std::string_view> names;
  if (differing & kBoundProductId) names.push_back("product_id");
  if (differing & kBoundHardwareAddress) names.push_back("hardware_address");
  return names;
}

}  // namespace tarn::licence
