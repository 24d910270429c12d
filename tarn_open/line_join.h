#ifndef TARN_TARN_OPEN_LINE_JOIN_H_
#define TARN_TARN_OPEN_LINE_JOIN_H_

// Opening codes line by line, as they come from a paste, a mail or a file:
// codes that a mail program broke over lines are joined again.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "tarn_open/key_ring.h"

namespace tarn {

// Longest input line taken whole. The longest code the tool can print (its
// external element is capped at 64 KiB) has about 88 KiB.
inline constexpr size_t kMaxLineBytes = 1 << 20;
// Most lines that one code broken over lines may take.
inline constexpr size_t kMaxJoinedLines = 8;
// Longest line that may be a piece of a code broken over lines: mail lines
// hold at most 998 characters and a line break. Longer lines stand alone,
// which bounds the work of every join.
inline constexpr size_t kMaxFoldedLineBytes = 1000;

// Where a code came from: lines `index` to `index + lines - 1` of standard
// input, or the argument at place `index`.
struct Source {
  bool from_stdin = false;
  size_t index = 0;
  size_t lines = 1;
};

// Opens lines one by one. Empty lines and the report's label "machine code:"
// are skipped, and end any join (below).
//
// Joining a code broken over lines: a line that holds nothing but base64
// characters and no "=" (CouldContinue) may be the start of a code that goes
// on in the next lines, so it is held back, even when it opened: a cut may
// leave a shorter but well-formed address. A later line that does not open
// on its own is tried joined with the held lines, longest join first. Since
// CFB opens any code followed by more bytes, a join is taken only when it
// shows that it is one code: its first line did not open alone; or that
// line lacked its "=" padding and the join needs none; or the join ends in
// an address; or the first line opened to an external element that is
// empty or no address, so it may have been cut there, and the join goes on
// in it in text (printable ASCII, tabs, line breaks): any length of text
// when the join needs no padding, else at least 16 bytes (what CFB makes of
// a separate code is text by chance only, about 0.38 per byte, and a code
// brings at least 20 bytes); or the first line was itself joined and did
// not end in an address. Held lines that are not joined are reported on
// their own, in order; a joined code takes at most kMaxJoinedLines lines,
// each of at most kMaxFoldedLineBytes.
class LineSession {
 public:
  using Emit = std::function<void(const Source&, std::string_view input,
                                  const OpenResult&)>;

  // `ring` must outlive the session.
  LineSession(KeyRing& ring, Emit emit);

  // The next line, without its line break. `cut`: the line was longer than
  // kMaxLineBytes and `line` holds only its start; it is reported
  // unreadable.
  void Feed(std::string_view line, bool cut = false);
  // Reports what is still held back (at the end of the input, or before
  // waiting for a person to type more).
  void Finish();

 private:
  struct Held {
    size_t line;   // first line
    size_t lines;  // how many lines it took
    std::string text;
    OpenResult result;
  };
  static bool Settled(const OpenResult& result);
  static bool JoinWins(const OpenResult& joined, const Held& first);
  void Release(size_t count);
  void HoldOrEmit(Held entry, bool could_continue);
  std::string Join(size_t from, std::string_view last) const;

  KeyRing& ring_;
  Emit emit_;
  std::deque<Held> held_;
  size_t held_lines_ = 0;
  size_t line_number_ = 0;
};

}  // namespace tarn

#endif  // TARN_TARN_OPEN_LINE_JOIN_H_
