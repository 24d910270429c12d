#ifndef TARN_TARN_REGISTRY_INPUT_H_
#define TARN_TARN_REGISTRY_INPUT_H_

// The lines that enroll and check read from standard input, and the
// daemon from a text body.

#include <cstddef>
#include <string_view>

namespace tarn::registry {

// Longest line taken: a label of 200 bytes and the longest code
// tarn_machine_id prints (about 88 KiB) fit with room to spare.
inline constexpr size_t kMaxLineBytes = 1 << 20;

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

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_INPUT_H_
