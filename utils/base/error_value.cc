#include "utils/base/error_value.h"

#include <cstring>

namespace utils {

ErrorValue ContextError(std::string_view context, std::string_view problem) {
  std::string message(context);
  message += ": ";
  message += problem;
  return ErrorValue{std::move(message)};
}

ErrorValue PosixError(std::string_view context, int err) {
  return ContextError(context, std::strerror(err));
}

}  // namespace utils
