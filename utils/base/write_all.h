#ifndef TARN_UTILS_BASE_WRITE_ALL_H_
#define TARN_UTILS_BASE_WRITE_ALL_H_

#include <string_view>

namespace utils {

// Writes all of `data` to `fd`, retrying short and interrupted writes.
// Gives 0, or the errno of the failure that stopped it (EIO when a write
// made no progress). Callers that do not care may ignore it.
int WriteAll(int fd, std::string_view data) noexcept;

}  // namespace utils

#endif  // TARN_UTILS_BASE_WRITE_ALL_H_
