#ifndef TARN_TARN_REGISTRY_CODE_REPORT_H_
#define TARN_TARN_REGISTRY_CODE_REPORT_H_

// A code given to enroll or check, from its opening to its outcome: what
// the tool and the daemon report of each (report_format.h writes it).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarn_open/key_ring.h"
#include "tarn_registry/decision.h"
#include "tarn_registry/registry.h"
#include "tarn_registry/store.h"
#include "utils/base/error_value.h"

namespace tarn::registry {

// Where a code came from: line `index` of standard input, or the argument
// at place `index`.
struct Source {
  bool from_stdin = false;
  size_t index = 0;
  // Set by the service: "line" (of a text body, from 1) or "entry" (of a
  // JSON body's list, from 0).
  std::string_view name = {};
};

// The result for one code given to enroll or check.
struct CodeReport {
  Source source;
  bool enroll = false;
  std::string label;    // enroll: the label given
  EnrollPolicy policy;  // enroll: what it may do
  // Set when the code did not open (or the line held no code): why.
  std::optional<std::string> unopened;
  // Set when the line was refused before any code was opened (its label,
  // its length, no code): the line as read. `unopened` says why.
  std::optional<std::string> refused_line;
  // When it opened.
  Received received;
  Outcome outcome;
};

// Opens `code` under the ring: the report with `received` filled, or with
// `unopened` saying why not.
CodeReport OpenCode(KeyRing& ring, std::string_view code, Source source);

// Decides each of `codes` (all opened; enroll as their `enroll` says, each
// under its policy, stamped `now`; check under `match`), in the caller's
// transaction, and sets its outcome.
utils::Result<void> DecideCodes(Store& store,
                                std::span<CodeReport* const> codes, bool enroll,
                                Match match, std::string_view now);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_CODE_REPORT_H_
