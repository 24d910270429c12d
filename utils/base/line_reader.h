#ifndef TARN_UTILS_BASE_LINE_READER_H_
#define TARN_UTILS_BASE_LINE_READER_H_

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/base/error_value.h"

namespace utils {

// Reads lines from a file descriptor through one buffer of fixed size, so
// memory stays flat however long the input and its lines. A descriptor
// handed over non-blocking is waited on, not taken for failed.
class LineReader {
 public:
  // Lines longer than `max_line_bytes` are cut (Line::cut).
  LineReader(int fd, size_t max_line_bytes);

  struct Line {
    std::string_view text;  // valid until the next call of Next
    bool cut = false;       // longer than the maximum; text is its start
  };

  // The next line without its "\n" (a last line without one counts);
  // nullopt at the end of the input; an error when reading fails.
  std::expected<std::optional<Line>, utils::ErrorValue> Next();

  // Whether Next can give a line without reading (and so without waiting).
  bool LineReady() const;

 private:
  int fd_;
  size_t max_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool skipping_ = false;  // dropping the rest of a cut line
};

}  // namespace utils

#endif  // TARN_UTILS_BASE_LINE_READER_H_
