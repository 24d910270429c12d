#ifndef TARN_TARN_MACHINE_ID_OPEN_RUN_H_
#define TARN_TARN_MACHINE_ID_OPEN_RUN_H_

#include <span>
#include <string_view>

namespace tarn::open_tool {

// The whole tool: arguments (without the program name) in, exit status out;
// reads standard input, writes standard output and standard error.
int Run(std::span<const std::string_view> args);

}  // namespace tarn::open_tool

#endif  // TARN_TARN_MACHINE_ID_OPEN_RUN_H_
