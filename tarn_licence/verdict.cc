/*
 * Judges a licence by a chain of checks that returns at the first one to fail and depends on
 * nothing but its arguments. Revocation and the licence's own terms come first, then the clock,
 * then the identity, where product_equal and hardware_equal feed the final choice.
 */
#include "tarn_licence/verdict.h"

#include <algorithm>

namespace tarn::licence {
namespace {

Decision Just(Verdict verdict) {
  Decision d;
  d.verdict = verdict;
  return d;
}

}  // namespace

Decision Decide(const Licence& licence, const DecisionInput& in) {
  // binary_search needs the revoked ids sorted. A null list skips the check.
  if (in.revocations != nullptr &&
      std::binary_search(in.revocations->revoked.begin(),
                         in.revocations->revoked.end(), licence.licence_id)) {
    return Just(Verdict::kRevoked);
  }
  if (licence.product != in.product) return Just(Verdict::kWrongProduct);

  Decision missing = Just(Verdict::kMissingFeature);
  // Goes through the whole list before returning, so the caller learns of each missing name at
  // once.
  for (const std::string& name : in.features) {
    if (!licence.features.contains(name)) {
      missing.missing_features.push_back(name);
    }
  }
  if (!missing.missing_features.empty()) return missing;

  // The valid span is half open: now == not_before passes, now == expires_at is expired.
  if (in.now < licence.not_before) return Just(Verdict::kNotYetValid);
  if (licence.expires_at && in.now >= *licence.expires_at) {
    return Just(Verdict::kExpired);
  }
  // The list's issue time too: the desk leaves off licences expired by
  // kClockSlack, so a clock set back further than that could take one.
  if (licence.issued_at - in.now > kClockSlack ||
      (in.revocations && in.revocations->issued_at - in.now > kClockSlack) ||
      (in.latest_seen && *in.latest_seen - in.now > kClockSlack)) {
    // A lag of exactly 300 seconds passes; 301 does not.
    return Just(Verdict::kClockBehind);
  }

  const BoundIdentity& bound = licence.identity;
  bool hardware_equal = false;
  if (bound.hardware_address) {
    for (const std::string& address : in.host.hardware_addresses) {
      if (IdentityDigest(licence.licence_id, address) ==
          *bound.hardware_address) {
        hardware_equal = true;
        break;
      }
    }
  }
  const bool product_equal =
      bound.product_id && in.host.product_id &&
      IdentityDigest(licence.licence_id, *in.host.product_id) ==
          *bound.product_id;
  unsigned matched = 0;
  if (product_equal) matched |= kBoundProductId;
  if (hardware_equal) matched |= kBoundHardwareAddress;
  // Under kAny a matching hardware address settles it without the product
  // identifier.
  const bool any = licence.match == MatchPolicy::kAny;
  if (any && hardware_equal) {
    Decision valid = Just(Verdict::kValid);
    valid.matched = matched;
    return valid;
  }
  // kAny gets here only without a hardware match, so the product identifier is needed after all.
  if (bound.product_id && !in.host.product_id) {
    return Just(Verdict::kIdentityUnreadable);
  }

  unsigned differing = 0;
  if (bound.product_id && !product_equal) differing |= kBoundProductId;
  if (bound.hardware_address && !hardware_equal) {
    differing |= kBoundHardwareAddress;
  }
  // Under kAll, with the product identifier equal and the hardware address not, matched is 1 and
  // differing 2, so the licence is refused. With nothing bound, kAll accepts and kAny refuses.
  const bool accepted =
      any ? (product_equal || hardware_equal) : differing == 0;
  Decision decided = Just(accepted ? Verdict::kValid : Verdict::kOtherMachine);
  decided.matched = matched;
  if (!accepted) decided.differing = differing;
  return decided;
}

}  // namespace tarn::licence
