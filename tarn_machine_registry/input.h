#ifndef TARN_TARN_MACHINE_REGISTRY_INPUT_H_
#define TARN_TARN_MACHINE_REGISTRY_INPUT_H_

// compat: goes once the daemon calls the desk library
#include "tarn_registry/input.h"

namespace tarn::registry_tool {

using registry::InputLine;
using registry::kMaxLineBytes;
using registry::SplitLine;

}  // namespace tarn::registry_tool

#endif  // TARN_TARN_MACHINE_REGISTRY_INPUT_H_
