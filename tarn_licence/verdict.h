#ifndef TARN_TARN_LICENCE_VERDICT_H_
#define TARN_TARN_LICENCE_VERDICT_H_

// What the host makes of a licence: one verdict, from a pure decision over
// the licence (its signature already checked, signing.h), the host's
// identity, its clock and what it last saw.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_licence/payload.h"

namespace tarn::licence {

// In the order they are checked: the first that applies is the verdict.
enum class Verdict {
  kMalformed,           // the file or its payload is not in the format
  kUnknownKey,          // no key of the ring has the payload's key_id
  kBadSignature,        // a ring key has that id, the signature fails
  kRevoked,             // the revocation list names the licence
  kWrongProduct,        // issued for another product
  kMissingFeature,      // a wanted feature is not granted
  kNotYetValid,         // now is before not_before
  kExpired,             // now is at or after expires_at
  kClockBehind,         // the host's clock cannot be trusted (kClockSlack)
  kIdentityUnreadable,  // the product identifier was needed, is unreadable
  kOtherMachine,        // bound to another machine
  kValid,
};

// "malformed", "unknown-key", "bad-signature", "revoked", "wrong-product",
// "missing-feature", "not-yet-valid", "expired", "clock-behind",
// "identity-unreadable", "other-machine", "valid".
std::string_view VerdictName(Verdict verdict);
// The inverse; nullopt for any other text.
std::optional<Verdict> VerdictFromName(std::string_view name);

// How far, in seconds, the host's clock may stand behind the licence's
// or the revocation list's issue time or the latest time seen before it
// is not believed.
inline constexpr int64_t kClockSlack = 5 * 60;

// The host's elements, as its machine code would carry them.
struct HostIdentity {
  // nullopt: the product identifier could not be read.
  std::optional<std::string> product_id;
  // Every hardware address the host has; the licence's may be any of them.
  std::vector<std::string> hardware_addresses;
};

// What the host brings to the decision besides the licence.
struct DecisionInput {
  HostIdentity host;
  int64_t now = 0;  // the host's clock, UTC seconds
  // Verified, from any ring key; it may name licences of any key.
  const Revocations* revocations = nullptr;
  std::string_view product;               // the product asking
  std::span<const std::string> features;  // names it needs
  std::optional<int64_t> latest_seen;     // kept by the host, if any
};

// Elements of a bound identity, for kOtherMachine.
enum BoundElement : unsigned {
  kBoundProductId = 1,
  kBoundHardwareAddress = 2,
};

struct Decision {
  Verdict verdict = Verdict::kValid;
  // kMissingFeature: the wanted names not granted, in the order asked.
  std::vector<std::string> missing_features;
  // kOtherMachine: the bound elements that differ (BoundElement bits).
  unsigned differing = 0;
  // kValid and kOtherMachine: the bound elements found equal to the
  // host's. Under kAny a matching hardware address settles it, so the
  // product identifier counts only when it could be read.
  unsigned matched = 0;
};

// The verdict on `licence` (verified) from kRevoked on, checked in the
// enum's order. Identity: each bound element is compared by digest
// (IdentityDigest with the licence's id, over the host's bytes exactly, so
// case counts); a bound hardware address equals the host's when it equals
// the digest of any of the host's addresses. kAny needs one bound element
// equal, kAll every one. kIdentityUnreadable when a bound product
// identifier is needed and `host.product_id` is nullopt: under kAll always,
// under kAny when no bound hardware address matched. kClockBehind when
// issued_at, or the revocation list's, is more than kClockSlack after
// `now`, or `now` is more than kClockSlack before `latest_seen`.
Decision Decide(const Licence& licence, const DecisionInput& input);

// "product_id", "hardware_address" for the bits in `differing`, in that
// order.
std::vector<std::string_view> BoundElementNames(unsigned differing);

}  // namespace tarn::licence

#endif  // TARN_TARN_LICENCE_VERDICT_H_
