#ifndef TARN_TARN_MACHINE_ID_OPEN_HELP_H_
#define TARN_TARN_MACHINE_ID_OPEN_HELP_H_

#include <string>
#include <string_view>

namespace tarn::open_tool {

inline constexpr std::string_view kProgramName = "tarn_machine_id_open";

// What --help and --version print.
std::string HelpText();
std::string VersionText();

}  // namespace tarn::open_tool

#endif  // TARN_TARN_MACHINE_ID_OPEN_HELP_H_
