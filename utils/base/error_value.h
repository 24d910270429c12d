#ifndef TARN_UTILS_BASE_ERROR_VALUE_H_
#define TARN_UTILS_BASE_ERROR_VALUE_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace utils {

// What a caller may need to tell apart about a failure; most need only the
// message, and see kFailed.
enum class ErrorKind {
  kFailed,          // anything else
  kNotFound,        // what was asked for is not there (a table, a file)
  kBusy,            // another holder of a lock did not let go in time, or
                    // the database did not answer within its bound
  kCorrupt,         // what was read is damaged
  kConnectionLost,  // the server went away; what was under way is undone
  kNoSpace,         // the database cannot write for want of space
};

// The failure of an operation: a message a person can read, and its kind.
// Operations that can fail return std::expected<T, ErrorValue>.
struct ErrorValue {
  std::string message;
  ErrorKind kind = ErrorKind::kFailed;

  friend bool operator==(const ErrorValue&, const ErrorValue&) = default;
};

template <typename T>
using Result = std::expected<T, ErrorValue>;

// "<context>: <problem>".
ErrorValue ContextError(std::string_view context, std::string_view problem);

// "<context>: <strerror(err)>", of kind kNotFound for ENOENT. The one place
// errno becomes an ErrorValue.
ErrorValue PosixError(std::string_view context, int err);

}  // namespace utils

// Passing a failure up, the one way it is written: with `expr` a
// std::expected, return its error from the enclosing function (whose
// std::expected may hold another value type).
#define TARN_RETURN_IF_ERROR(expr)                               \
  do {                                                           \
    if (auto tarn_result_ = (expr); !tarn_result_) {             \
      return ::std::unexpected(std::move(tarn_result_).error()); \
    }                                                            \
  } while (false)

// `lhs` (a declaration, as `auto x`, or a variable) takes the value of
// `expr`, a std::expected; its error is returned instead.
#define TARN_ASSIGN_OR_RETURN(lhs, expr)                                     \
  TARN_ASSIGN_OR_RETURN_(TARN_ERROR_CONCAT_(tarn_result_, __COUNTER__), lhs, \
                         expr)
#define TARN_ASSIGN_OR_RETURN_(result, lhs, expr)        \
  auto result = (expr);                                  \
  if (!result) {                                         \
    return ::std::unexpected(std::move(result).error()); \
  }                                                      \
  lhs = std::move(*result)
#define TARN_ERROR_CONCAT_(a, b) TARN_ERROR_CONCAT_INNER_(a, b)
#define TARN_ERROR_CONCAT_INNER_(a, b) a##b

#endif  // TARN_UTILS_BASE_ERROR_VALUE_H_
