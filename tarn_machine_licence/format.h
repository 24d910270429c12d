#ifndef TARN_TARN_MACHINE_LICENCE_FORMAT_H_
#define TARN_TARN_MACHINE_LICENCE_FORMAT_H_

// The text and JSON forms of what a check found. Pure; every byte that
// came from the licence file is escaped before it stands in either form.

#include <optional>
#include <string>

#include "libtarn_licence/report.h"

namespace tarn::licence_tool {

// The report comes from the library's check; it is told here.
using licence::DecidedReport;
using licence::RejectedReport;
using licence::Report;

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
