#include "utils/base/error_value.h"

#include <cstring>

namespace utils {

ErrorValue PosixError(std::string_view context, int err) {
  std::string message(context);
  message += ": ";
  message += std::strerror(err);
  return ErrorValue{std::move(message)};
}

}  // namespace utils
