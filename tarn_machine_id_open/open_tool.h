#ifndef TARN_TARN_MACHINE_ID_OPEN_OPEN_TOOL_H_
#define TARN_TARN_MACHINE_ID_OPEN_OPEN_TOOL_H_

// tarn_machine_id_open: opens printed machine codes and reports a verdict
// for each. main() only hands its arguments to Run(); the pieces below are
// the tool's logic, kept apart from the system so that tests can feed them.

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_open/open_code.h"
#include "utils/base/error_value.h"

namespace tarn::open_tool {

// Longest input line taken whole. The longest code the tool can print (its
// external element is capped at 64 KiB) has about 88 KiB.
inline constexpr size_t kMaxLineBytes = 1 << 20;
// Most lines that one code broken over lines may take.
inline constexpr size_t kMaxJoinedLines = 8;

struct CodeArgument {
  std::string text;
  size_t place = 0;  // on the command line, 1-based, options counted

  friend bool operator==(const CodeArgument&, const CodeArgument&) = default;
};

struct Options {
  std::vector<std::string> key_files;  // empty: the deployment's key setting
  bool json = false;
  bool help = false;
  bool version = false;
  std::vector<CodeArgument> codes;  // empty: read standard input
};

// Reads the command line (without the program name). Options may stand
// anywhere; "--" ends them. An argument that begins with "-" but is no
// option is taken as a code when it is at least 22 characters of the two
// base64 alphabets and "=" (a URL-safe code may begin with "-"). Errors:
// an unknown option, --key-file without a path.
std::expected<Options, utils::ErrorValue> ParseArguments(
    std::span<const std::string_view> args);

std::string HelpText();
std::string VersionText();

// Where a code came from: lines `index` to `index + lines - 1` of standard
// input, or the argument at place `index`.
struct Source {
  bool from_stdin = false;
  size_t index = 0;
  size_t lines = 1;
};

// `bytes` as a JSON string: quotes and backslashes escaped, control
// characters and 0x7F as escapes, and every byte from 0x80 up as the escape
// of the code point of the same value, so the output is ASCII and each byte
// comes back as one character.
std::string JsonString(std::string_view bytes);

// `bytes` in double quotes for people: \" \\ \t \n \r, and \xNN for other
// control bytes, 0x7F and bytes from 0x80 up.
std::string QuotedText(std::string_view bytes);

// One result as a block of text, followed by an empty line.
std::string FormatText(const Source& source, std::string_view input,
                       const OpenResult& result, const KeyRing& ring);

// One result as one JSON object on one line (see HelpText for the fields).
std::string FormatJson(const Source& source, std::string_view input,
                       const OpenResult& result, const KeyRing& ring);

// Opens the lines of standard input one by one. Empty lines and the report's
// label "machine code:" are skipped, and end any join (below).
//
// Joining a code broken over lines: a line that holds nothing but base64
// characters and no "=" (CouldContinue) may be the start of a code that goes
// on in the next lines, so it is held back unless it opened to a code that
// ends in an address. A later line that does not open on its own is tried
// joined with the held lines, longest join first. Since CFB opens any code
// followed by more bytes, a join is taken only when its first line did not
// open alone, was itself joined, or when only the join ends in an external
// address. Held lines that are not joined are reported on their own, in
// order; a joined code takes at most kMaxJoinedLines lines.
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
  size_t held_bytes_ = 0;
  size_t held_lines_ = 0;
  size_t line_number_ = 0;
};

// Reads lines from a file descriptor through one buffer of fixed size, so
// memory stays flat however long the input and its lines.
class LineReader {
 public:
  explicit LineReader(int fd);

  struct Line {
    std::string_view text;  // valid until the next call of Next
    bool cut = false;       // longer than kMaxLineBytes; text is its start
  };

  // The next line without its "\n" (a last line without one counts);
  // nullopt at the end of the input; an error when reading fails.
  std::expected<std::optional<Line>, utils::ErrorValue> Next();

  // Whether Next can give a line without reading (and so without waiting).
  bool LineReady() const;

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool skipping_ = false;  // dropping the rest of a cut line
};

// The whole tool: arguments (without the program name) in, exit status out;
// reads standard input, writes standard output and standard error.
int Run(std::span<const std::string_view> args);

}  // namespace tarn::open_tool

#endif  // TARN_TARN_MACHINE_ID_OPEN_OPEN_TOOL_H_
