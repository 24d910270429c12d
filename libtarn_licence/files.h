#ifndef TARN_LIBTARN_LICENCE_FILES_H_
#define TARN_LIBTARN_LICENCE_FILES_H_

// The files a check reads and writes: the licence and revocation list,
// read bounded, and the state file that keeps the latest time seen and
// the newest list's issue time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/base/error_value.h"

namespace tarn::licence {

// At most `limit` + 1 bytes of `path` ("-": standard input, which may be a
// pipe), so that a larger file is seen to be larger without being read.
// A path that is not a regular file (a FIFO, a device, a folder) is
// refused before a byte is read; it is opened without blocking, so a FIFO
// with no writer cannot hold the run. Errors begin "<what> <quoted path>: "
// ("<what> on standard input: " for "-").
std::expected<std::string, utils::ErrorValue> ReadBounded(
    const std::string& path, std::string_view what, size_t limit);

// What the state file keeps: the latest time the host's clock was seen
// at, and the issue time of the newest revocation list checked with it.
struct State {
  int64_t seen = 0;
  std::optional<int64_t> revocations;

  friend bool operator==(const State&, const State&) = default;
};

// The state file's content: the time seen, as a licence writes times, and
// a line feed; then, once a list was seen, "revocations ", its issue time
// and a line feed. A file of the first line alone (as written before lists
// were kept) reads as having seen no list.
std::string FormatState(const State& state);
// The reverse; nullopt for anything else.
std::optional<State> ParseState(std::string_view text);

// The state, or nullopt when the file does not exist yet.
// A file that cannot be read or parsed is an error naming it; one that
// does not parse is of kind kCorrupt.
std::expected<std::optional<State>, utils::ErrorValue> ReadState(
    const std::string& path);

// Replaces the state file with `state`, atomically: a temporary file in
// its folder, mode 0600, synced, then renamed over it.
std::expected<void, utils::ErrorValue> WriteState(const std::string& path,
                                                  const State& state);

}  // namespace tarn::licence

#endif  // TARN_LIBTARN_LICENCE_FILES_H_
