#ifndef TARN_UTILS_BASE_ERROR_VALUE_H_
#define TARN_UTILS_BASE_ERROR_VALUE_H_

#include <string>
#include <string_view>

namespace utils {

// The failure of an operation: a message a person can read. Operations that
// can fail return std::expected<T, ErrorValue>.
struct ErrorValue {
  std::string message;

  friend bool operator==(const ErrorValue&, const ErrorValue&) = default;
};

// "<context>: <problem>".
ErrorValue ContextError(std::string_view context, std::string_view problem);

// "<context>: <strerror(err)>". The one place errno becomes an ErrorValue.
ErrorValue PosixError(std::string_view context, int err);

}  // namespace utils

#endif  // TARN_UTILS_BASE_ERROR_VALUE_H_
