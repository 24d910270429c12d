#ifndef TARN_TARN_MACHINE_LICENCE_RUN_H_
#define TARN_TARN_MACHINE_LICENCE_RUN_H_

// One check, from the options to the report: loads the key ring and the
// revocation list, reads the state, the licence file and the host, decides,
// and keeps the time seen.

#include <expected>
#include <functional>

#include "tarn_machine_licence/arguments.h"
#include "tarn_machine_licence/format.h"
#include "utils/base/error_value.h"

namespace tarn::licence_tool {

// The report on the licence, or why no verdict could be given: a key
// file, the revocation list or the state file that cannot be used, a
// licence file that cannot be read, interfaces that cannot be listed, a
// state that cannot be written.
std::expected<Report, utils::ErrorValue> Check(
    const Options& options,
    const std::function<const char*(const char*)>& getenv);

}  // namespace tarn::licence_tool

#endif  // TARN_TARN_MACHINE_LICENCE_RUN_H_
