#ifndef TARN_TARN_MACHINE_REGISTRY_RUN_H_
#define TARN_TARN_MACHINE_REGISTRY_RUN_H_

#include <cstddef>
#include <span>
#include <string_view>

namespace tarn::registry_tool {

// Most lines read from standard input that one transaction takes: a crash
// loses at most these, and other writers wait at most this long (well under
// a second). Fewer would write the same randomly placed index pages once per
// batch over and over. A batch also ends whenever the input has no further
// line ready, so that no lock is held while waiting for input.
inline constexpr size_t kBatchSize = 10000;
// Most bytes of results a batch holds back for its commit; a batch ends
// when it has more.
inline constexpr size_t kMaxPending = 1 << 20;

// The whole tool: arguments (without the program name) in, exit status out;
// reads standard input and the environment, writes standard output and
// standard error.
int Run(std::span<const std::string_view> args);

}  // namespace tarn::registry_tool

#endif  // TARN_TARN_MACHINE_REGISTRY_RUN_H_
