#ifndef TARN_TARN_MACHINE_REGISTRY_INPUT_H_
#define TARN_TARN_MACHINE_REGISTRY_INPUT_H_

// Reading standard input line by line, with memory bounded however long the
// input, and splitting the lines that enroll and check read.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/base/error_value.h"

namespace tarn::registry_tool {

// Longest line taken: a label of 200 bytes and the longest code
// tarn_machine_id prints (about 88 KiB) fit with room to spare.
inline constexpr size_t kMaxLineBytes = 1 << 20;

class LineReader {
 public:
  explicit LineReader(int fd);

  struct Line {
    std::string_view text;  // valid until the next call of Next
    bool cut = false;       // longer than kMaxLineBytes; text is its start
  };

  // The next line without its "\n" (a last line without one counts);
  // nullopt at the end of the input.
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

// What a line of input holds.
struct InputLine {
  bool skip = false;      // empty, or a "#" comment
  std::string_view head;  // what comes before the last word, trimmed
  std::string_view code;  // the last word
};

// Splits at the last run of white space: "LABEL CODE" gives the label as
// head (it may hold inner spaces) and the code; a line of one word gives
// only a code.
InputLine SplitLine(std::string_view line);

}  // namespace tarn::registry_tool

#endif  // TARN_TARN_MACHINE_REGISTRY_INPUT_H_
