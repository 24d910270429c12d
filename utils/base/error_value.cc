#include "utils/base/error_value.h"

#include <cerrno>
#include <cstring>

namespace utils {

ErrorValue ContextError(std::string_view context, std::string_view problem) {
  std::string message(context);
  message += ": ";
  message += problem;
  return ErrorValue{std::move(message)};
}

ErrorValue PosixError(std::string_view context, int err) {
  ErrorValue error = ContextError(context, std::strerror(err));
  if (err == ENOENT) error.kind = ErrorKind::kNotFound;
  return error;
}

}  // namespace utils
