#ifndef TARN_TARN_MACHINE_LICENCE_FORMAT_H_
#define TARN_TARN_MACHINE_LICENCE_FORMAT_H_

// What a check found, and its text and JSON forms. Pure; every byte that
// came from the licence file is escaped before it stands in either form.

#include <optional>
#include <string>

#include "tarn_licence/signing.h"
#include "tarn_licence/verdict.h"

namespace tarn::licence_tool {

struct Report {
  licence::Verdict verdict = licence::Verdict::kMalformed;
  // The licence, once its signature held; nullopt for a file refused
  // before its payload was read.
  std::optional<licence::Licence> licence;
  // Set for kValid and kOtherMachine only: the bound elements equal to the
  // host's (licence::BoundElement bits).
  std::optional<unsigned> matched;
  // Why it was refused, for people; empty for kValid.
  std::string reason;
};

// The report on a file the signature check refused.
Report RejectedReport(const licence::Rejection& rejection);

// The report on a verified licence from its decision, with the reason
// told from what the decision was made of.
Report DecidedReport(const licence::Licence& licence,
                     const licence::Decision& decision,
                     const licence::DecisionInput& input);

// One line: "valid: licence ID for "PRODUCT" on "LABEL" until DATE" (",
// perpetual" in place of the date when it never expires), or
// "refused: VERDICT: REASON".
std::string FormatText(const Report& report);

// One JSON object on one line: verdict, licence_id, product, label,
// features (an object of names to values), expires_at (null when
// perpetual), matched (an array of element names, for valid and
// other-machine), reason (null for valid); members the file did not tell
// are null. Labels and values stay UTF-8 but for control characters,
// C1 ones included, which are escaped.
std::string FormatJson(const Report& report);

}  // namespace tarn::licence_tool

#endif  // TARN_TARN_MACHINE_LICENCE_FORMAT_H_
