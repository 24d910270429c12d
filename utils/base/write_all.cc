/*
 * Loops over write, cutting the accepted bytes off the front of the view; empty data makes no call
 * and gives 0.
 */
#include "utils/base/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace utils {

int WriteAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace utils
