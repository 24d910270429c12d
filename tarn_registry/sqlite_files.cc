#include "tarn_registry/sqlite_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "utils/base/scoped.h"
#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whether a file that holds no registry yet may become one: the caller's
// own (`uid`), and no one else's to read.
Result<void> AdoptionProblem(const struct stat& info, uid_t uid,
                             const std::string& name) {
  if (info.st_uid != uid) {
    return std::unexpected(utils::ErrorValue{
        name + ": holds no registry yet and belongs to another user (uid " +
        std::to_string(info.st_uid) +
        "); a registry is made only in a file of one's own: remove it, or "
        "name another"});
  }
  if ((info.st_mode & 077) != 0) {
    return std::unexpected(utils::ErrorValue{
        name + ": holds no registry yet and others may open it (mode " +
        ModeText(info.st_mode) +
        "); a registry is made only in a private file: chmod 600 it, or "
        "remove it"});
  }
  return {};
}

}  // namespace

// A -wal or -shm that a read-only connection made copies the mode of a
// read-only registry file, and would lock out the next writer: one of the
// caller's own gets its owner's write permission back.
void MakeSideFilesWritable(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    struct stat info {};
    if (::stat(side.c_str(), &info) == 0 && info.st_uid == ::geteuid() &&
        (info.st_mode & S_IWUSR) == 0) {
      ::chmod(side.c_str(), (info.st_mode & 07777) | S_IRUSR | S_IWUSR);
    }
  }
}

// A reader that may not write the registry cannot checkpoint it, so SQLite
// leaves the -wal and -shm that it made; made by another user than the
// registry's owner, they would lock the owner out of it. They go when the
// log holds nothing and no one else has them open: SQLite's own test
// before it removes them, a lock on the -shm's "in use" byte.
void RemoveSideFiles(const std::string& path) {
  const std::string wal = path + "-wal";
  const std::string shm = path + "-shm";
  struct stat info {};
  if (::stat(wal.c_str(), &info) == 0 &&
      (info.st_size != 0 || info.st_uid != ::geteuid())) {
    return;
  }
  utils::ScopedFd fd(::open(shm.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid()) {
    return;
  }
  // The byte SQLite's Unix VFS keeps read-locked while a connection uses
  // the -shm (UNIX_SHM_DMS, 128).
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 128;
  lock.l_len = 1;
  if (::fcntl(fd.get(), F_SETLK, &lock) != 0) return;
  ::unlink(wal.c_str());
  ::unlink(shm.c_str());
}

// Creates the missing folders of `path` (mode 0700) and the file itself
// (mode 0600), empty, which SQLite then takes as a new database.
Result<void> CreateFile(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::vector<std::filesystem::path> missing;
  for (auto folder = parent; !folder.empty() && folder != folder.root_path();
       folder = folder.parent_path()) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) break;
    missing.push_back(folder);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(utils::PosixError(it->string(), errno));
    }
  }
  utils::ScopedFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(utils::PosixError(path, errno));
  return {};
}

// A URI that opens `path` as a file nothing changes.
std::string ImmutableUri(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                 (b >= '0' && b <= '9') || c == '/' || c == '-' || c == '_' ||
                 c == '.' || c == '~';
    if (plain) {
      uri += c;
    } else {
      uri += '%';
      utils::AppendHex(uri, b);
    }
  }
  return uri + "?immutable=1";
}

// A file that holds no registry yet is written into only when it is the
// caller's own and private: an empty file someone else made, or left open
// to others, would hand them every machine written into it.
Result<void> MayAdopt(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(utils::PosixError(path, errno));
  }
  return AdoptionProblem(info, ::geteuid(), path);
}

}  // namespace tarn::registry
