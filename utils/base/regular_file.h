#ifndef TARN_UTILS_BASE_REGULAR_FILE_H_
#define TARN_UTILS_BASE_REGULAR_FILE_H_

// Opening a file that must be a regular one (a key, a licence, a state),
// so that a FIFO, a device or a folder at its path is refused before
// anything is read from it, and a file swapped in between is noticed.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "utils/base/error_value.h"
#include "utils/base/function_ref.h"
#include "utils/base/scoped.h"

namespace utils {

// What stands at a path instead of a regular file: "a FIFO, not a regular
// file", ...
std::string_view NotRegularFile(mode_t mode);

// Opens `path` for reading if it names a regular file. O_PATH opens
// nothing first: a FIFO cannot block and no device driver is called, so its
// type is known (and `check`, when given, sees its status: a mode to refuse)
// before it is opened for reading. The second open is non-blocking and
// must reach the same file, of the same mode. Errors begin "<context>: ".
Result<ScopedFd> OpenRegularFile(
    const std::string& path, const std::string& context,
    FunctionRef<Result<void>(const struct stat&)> check = {});

// A check for OpenRegularFile on a file of secrets (a private key): one
// that group or others may read, write or run (mode & 077) is refused, as
// ssh refuses one: "<context>: open to group or others (mode 0644); it
// must be 0600 or stricter".
Result<void> RefuseOpenToOthers(const struct stat& st,
                                const std::string& context);

// Reads `fd` to its end, or to one byte past `limit`, whichever comes
// first: a caller tells a longer file by its size.
Result<std::string> ReadUpTo(int fd, size_t limit, const std::string& context);

}  // namespace utils

#endif  // TARN_UTILS_BASE_REGULAR_FILE_H_
