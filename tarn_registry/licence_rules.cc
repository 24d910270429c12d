/*
 * Turns rows into outcomes by testing reasons in order of weight and returning at the first that
 * settles the matter. DecideIssue narrows the machine's identity to the elements worth binding,
 * then looks for others sharing one of those. Nothing is kept between calls.
 */
#include "tarn_registry/licence_rules.h"

namespace tarn::registry {

IssueDecision DecideIssue(const std::optional<MachineRow>& machine,
                          std::span<const MachineRow> sharing,
                          bool allow_duplicate) {
  IssueDecision decision;
  // The default outcome is kNotEnrolled, so the untouched decision is the answer.
  if (!machine) return decision;
  const Identity& held = machine->identity;
  if (held.product_id && IdentifiesProduct(*held.product_id)) {
    decision.bound.product_id = held.product_id;
  }
  if (held.hardware_address && IdentifiesHardware(*held.hardware_address)) {
    decision.bound.hardware_address = held.hardware_address;
  }
  if (decision.bound.empty()) {
    decision.outcome = IssueOutcome::kNoIdentity;
    return decision;
  }
  for (const MachineRow& other : sharing) {
    if (other.id == machine->id) continue;
    // Compared with what is bound, not all that is held: a placeholder both machines hold is no
    // clash.
    if (SharedElements(decision.bound, other.identity) == 0) continue;
    decision.sharing_labels.push_back(other.label);
  }
  decision.outcome = decision.sharing_labels.empty() || allow_duplicate
                         ? IssueOutcome::kIssue
                         : IssueOutcome::kSharesElement;
  return decision;
}

std::string_view LicenceStateName(LicenceState state) {
  switch (state) {
    case LicenceState::kValid:
      return "valid";
    case LicenceState::kExpired:
      return "expired";
    case LicenceState::kRevoked:
      return "revoked";
  }
  return "valid";
}

LicenceState LicenceStateAt(const LicenceRow& licence, std::string_view now) {
  if (licence.revoked_at) return LicenceState::kRevoked;
  // Times compare as text, which works while both have the same fixed-width form, largest unit
  // first.
  if (licence.expires_at && now >= *licence.expires_at) {
    return LicenceState::kExpired;
  }
  return LicenceState::kValid;
}

ForgetOutcome DecideForget(size_t live, bool revoke_licences) {
  if (live == 0) return ForgetOutcome::kForget;
  return revoke_licences ? ForgetOutcome::kRevokeThenForget
                         : ForgetOutcome::kRefuseLiveLicences;
}

}  // namespace tarn::registry
