// What the fuzz build needs of the error log's file, which it leaves out
// (the log needs <source_location>, which clang 14 lacks).

#include <cstring>
#include <string>

#include "utils/log/error_value.h"

namespace utils {

ErrorValue PosixError(std::string_view context, int err) {
  return ErrorValue{std::string(context) + ": " + std::strerror(err)};
}

}  // namespace utils
