#ifndef TARN_TARN_REGISTRY_REPORT_FORMAT_H_
#define TARN_TARN_REGISTRY_REPORT_FORMAT_H_

// What the desk reports: one block of text or one JSON object (a line, as
// JsonObject writes it) per code, machine, observation, group, licence,
// token or row of the audit log.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_registry/code_report.h"
#include "tarn_registry/registry.h"
#include "tarn_registry/store.h"

namespace tarn::registry {

// One line of text (two when the code opened), or one JSON object. A
// refused line has a JSON object only (its text goes to standard error).
std::string FormatCode(const CodeReport& report, bool json);

// A machine with its last observation, for show and list. `observations`
// is the number of them, or nullopt where not counted (list).
std::string FormatMachine(const MachineRow& machine,
                          const std::optional<ObservationRow>& last,
                          std::optional<size_t> observations, bool json);

// One observation, for history.
std::string FormatObservation(std::string_view label,
                              const ObservationRow& observation, bool json);

std::string FormatGroup(const SharedGroup& group, bool json);

// One licence for `licence list`, its state at `now`: a line of text, or a
// JSON object of id, label, product, issued, expires (null: perpetual) and
// state.
std::string FormatLicence(const LicenceRow& licence, std::string_view now,
                          bool json);
// The line `licence issue` writes to standard error.
std::string FormatIssued(const LicenceRow& licence);

// One token for `token list`: a line of text, or a JSON object of name,
// scopes, created_at and revoked_at. The store holds no secret to show.
std::string FormatToken(const TokenRow& token, bool json);

// One row of the audit log: a line of text, or a JSON object.
std::string FormatAudit(const AuditRow& row, bool json);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_REPORT_FORMAT_H_
