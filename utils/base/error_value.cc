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
  // strerror_r (GNU form): strerror may share one buffer between threads,
  // and the licence library is called from several.
  char buffer[128];
  ErrorValue error =
      ContextError(context, ::strerror_r(err, buffer, sizeof buffer));
  if (err == ENOENT) error.kind = ErrorKind::kNotFound;
  return error;
}

}  // namespace utils
