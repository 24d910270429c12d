#ifndef TARN_TARN_MACHINE_REGISTRY_HELP_H_
#define TARN_TARN_MACHINE_REGISTRY_HELP_H_

#include <string>

namespace tarn::registry_tool {

// What --help and --version print.
std::string HelpText();
std::string VersionText();

}  // namespace tarn::registry_tool

#endif  // TARN_TARN_MACHINE_REGISTRY_HELP_H_
