#ifndef TARN_TARN_REGISTRY_LICENCE_RULES_H_
#define TARN_TARN_REGISTRY_LICENCE_RULES_H_

// What the desk may do with licences: whether a machine may be issued one,
// what state a licence is in, whether its machine may be forgotten. Pure
// functions over rows; the tool reads the rows and carries out the outcome.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_registry/decision.h"
#include "tarn_registry/store.h"

namespace tarn::registry {

enum class IssueOutcome {
  kIssue,
  kNotEnrolled,    // no machine under the label
  kNoIdentity,     // the machine has no identifying element to bind
  kSharesElement,  // another label's machine shares one: a clone, or a
                   // duplicate let through
  kTooLarge,       // its signed file would be larger than a host reads
};

struct IssueDecision {
  IssueOutcome outcome = IssueOutcome::kNotEnrolled;
  // The machine's identifying elements, which the licence binds (kIssue).
  Identity bound;
  // The other labels whose machines share a bound element, by machine id:
  // why kSharesElement refused, or what --allow-duplicate let through.
  std::vector<std::string> sharing_labels;
};

// `machine`: the label's machine, if any. `sharing`: machines found to
// share an identifying element with it (it may be among them). A licence
// binds only elements that identify a machine (IdentifiesProduct,
// IdentifiesHardware), as the machine holds them.
IssueDecision DecideIssue(const std::optional<MachineRow>& machine,
                          std::span<const MachineRow> sharing,
                          bool allow_duplicate);

enum class LicenceState { kValid, kExpired, kRevoked };

// "valid", "expired", "revoked".
std::string_view LicenceStateName(LicenceState state);

// A licence's state at `now` (a time as the store writes them): revoked
// once revoked_at is set, whenever that was; else expired from expires_at
// on; else valid (one not valid yet counts as valid: it is still owed).
LicenceState LicenceStateAt(const LicenceRow& licence, std::string_view now);

enum class ForgetOutcome {
  kForget,              // nothing live: forget the machine
  kRevokeThenForget,    // revoke the live licences, then forget
  kRefuseLiveLicences,  // live licences, and no leave to revoke them
};

// `live`: how many licences of the machine are neither expired nor
// revoked; `revoke_licences`: whether the caller said to revoke them.
ForgetOutcome DecideForget(size_t live, bool revoke_licences);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_LICENCE_RULES_H_
