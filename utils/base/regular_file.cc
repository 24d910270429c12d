/*
 * Opens a path twice, first as a probe that yields only a status, then for reading, and compares
 * the two statuses so that the descriptor handed back is for the file that was judged. The
 * caller's check runs between the two opens, so a refusal ends the call before the second one.
 * Failures come back as error values carrying the caller's context.
 */
#include "utils/base/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace utils {

std::string_view NotRegularFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder, not a regular file";
  if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
  if (S_ISSOCK(mode)) return "a socket, not a regular file";
  if (S_ISCHR(mode)) return "a character device, not a regular file";
  if (S_ISBLK(mode)) return "a block device, not a regular file";
  return "not a regular file";
}

Result<ScopedFd> OpenRegularFile(
    const std::string& path, const std::string& context,
    FunctionRef<Result<void>(const struct stat&)> check) {
  ScopedFd probe(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!probe) return std::unexpected(PosixError(context, errno));
  struct stat probed {};
  if (::fstat(probe.get(), &probed) != 0) {
    return std::unexpected(PosixError(context, errno));
  }
  if (!S_ISREG(probed.st_mode)) {
    return std::unexpected(
        ContextError(context, NotRegularFile(probed.st_mode)));
  }
  if (check) TARN_RETURN_IF_ERROR(check(probed));
  ScopedFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(PosixError(context, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(PosixError(context, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(ContextError(context, NotRegularFile(st.st_mode)));
  }
  // The probe is still open here, so its inode number cannot have passed to a new file. The mode
  // is compared too, since a chmod after the check would make its verdict stale.
  if (st.st_dev != probed.st_dev || st.st_ino != probed.st_ino ||
      st.st_mode != probed.st_mode) {
    return std::unexpected(
        ContextError(context, "replaced while being opened"));
  }
  return fd;
}

Result<void> RefuseOpenToOthers(const struct stat& st,
                                const std::string& context) {
  if ((st.st_mode & 077) == 0) return {};
  std::string mode = "0";
  // Takes the owner, group and other digits in turn: 0644 gives 6, 4 and 4.
  for (int shift = 6; shift >= 0; shift -= 3) {
    mode += static_cast<char>('0' + ((st.st_mode >> shift) & 7));
  }
  return std::unexpected(
      ContextError(context, "open to group or others (mode " + mode +
                                "); it must be 0600 or stricter"));
}

Result<std::string> ReadUpTo(int fd, size_t limit, const std::string& context) {
  std::string content;
  char buffer[4096];
  while (content.size() <= limit) {
    // With limit 5000 and 4096 bytes held, want is 905, so content stops at 5001 bytes.
    const size_t want = std::min(sizeof buffer, limit + 1 - content.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PosixError(context, errno));
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace utils
