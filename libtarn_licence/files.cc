/*
 * Reads the inputs of a check within a size limit and keeps the small state file between checks.
 * ReadState goes through ReadBounded and ParseState, WriteState through FormatState, so the
 * formatter and the parser must change together. An absent state file is an ordinary first run, a
 * damaged one an error.
 */
#include "libtarn_licence/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "tarn_licence/utc_time.h"
#include "utils/base/regular_file.h"
#include "utils/base/scoped.h"
#include "utils/base/strings.h"
#include "utils/base/write_all.h"

namespace tarn::licence {
namespace {

// A state file holds two short lines at most; anything longer is not one.
constexpr size_t kMaxStateFile = 256;
// What opens the line of the newest list's issue time.
constexpr std::string_view kRevocationsLine = "revocations ";

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so a file name can always be appended
// after a slash.
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::expected<std::string, utils::ErrorValue> ReadBounded(
    const std::string& path, std::string_view what, size_t limit) {
  if (path == "-") {
    return utils::ReadUpTo(STDIN_FILENO, limit,
                           std::string(what) + " on standard input");
  }
  const std::string context =
      std::string(what) + " " + utils::QuoteForMessage(path);
  TARN_ASSIGN_OR_RETURN(utils::ScopedFd fd,
                        utils::OpenRegularFile(path, context));
  return utils::ReadUpTo(fd.get(), limit, context);
}

std::string FormatState(const State& state) {
  std::string text = FormatTime(state.seen).value_or("") + "\n";
  if (state.revocations) {
    text += kRevocationsLine;
    text += FormatTime(*state.revocations).value_or("");
    text += '\n';
  }
  return text;
}

std::optional<State> ParseState(std::string_view text) {
  const size_t end = text.find('\n');
  // The first line must be ended by its line feed, so a file cut short within it is refused.
  if (end == std::string_view::npos) return std::nullopt;
  State state;
  const std::optional<int64_t> seen = ParseTime(text.substr(0, end));
  if (!seen) return std::nullopt;
  state.seen = *seen;
  text.remove_prefix(end + 1);
  if (text.empty()) return state;
  // The prefix holds no line feed, so the two tests can't match the same byte and both removals
  // below stay within the text.
  if (!text.starts_with(kRevocationsLine) || !text.ends_with('\n')) {
    return std::nullopt;
  }
  text.remove_prefix(kRevocationsLine.size());
  text.remove_suffix(1);
  state.revocations = ParseTime(text);
  if (!state.revocations) return std::nullopt;
  return state;
}

std::expected<std::optional<State>, utils::ErrorValue> ReadState(
    const std::string& path) {
  auto content = ReadBounded(path, "state file", kMaxStateFile);
  if (!content) {
    // Only absence counts as a fresh start. Any other failure is passed on, or an unreadable file
    // would silently drop the time it keeps.
    if (content.error().kind == utils::ErrorKind::kNotFound) {
      return std::nullopt;
    }
    return std::unexpected(std::move(content).error());
  }
  std::optional<State> state = ParseState(*content);
  if (!state) {
    utils::ErrorValue error = utils::ContextError(
        "state file " + utils::QuoteForMessage(path),
        "not a time as this tool writes it (YYYY-MM-DDTHH:MM:SSZ and a line "
        "feed)");
    error.kind = utils::ErrorKind::kCorrupt;
    return std::unexpected(std::move(error));
  }
  return state;
}

std::expected<void, utils::ErrorValue> WriteState(const std::string& path,
                                                  const State& state) {
  const std::string context = "state file " + utils::QuoteForMessage(path);
  // The temporary file shares the target's folder because rename can't cross file systems.
  // mkostemp replaces the X's in `temp` itself, which then holds the real name for unlink and
  // rename.
  std::string temp = Folder(path) + "/.tarn_machine_licence.XXXXXX";
  // mkstemp makes the file mode 0600.
  utils::ScopedFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  // No file was made yet, so there is nothing to unlink and `fail` isn't used.
  if (!fd) return std::unexpected(utils::PosixError(context, errno));
  // `err` is passed by value, so the unlink can't overwrite the errno being reported.
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return std::unexpected(utils::PosixError(context, err));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (int err = utils::WriteAll(fd.get(), FormatState(state)); err != 0) {
    return fail(err);
  }
  // Synced before the rename, or a crash could leave the new name on a file whose content never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Released first, so that the ScopedFd doesn't close the same descriptor again.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace tarn::licence
