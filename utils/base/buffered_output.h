#ifndef TARN_UTILS_BASE_BUFFERED_OUTPUT_H_
#define TARN_UTILS_BASE_BUFFERED_OUTPUT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/base/write_all.h"

namespace utils {

// Output to a descriptor through a buffer, so that many small results cost
// few writes. Remembers the errno of the first failed write and writes
// nothing after it: a result is never written past one that was lost.
class BufferedOutput {
 public:
  static constexpr size_t kFlushAt = 64 * 1024;

  explicit BufferedOutput(int fd) : fd_(fd) {}

  void Write(std::string_view data) {
    buffer_ += data;
    if (buffer_.size() >= kFlushAt) Flush();
  }
  // Lets `append` write into the buffer itself (append(std::string&)),
  // sparing a copy for output made piece by piece.
  template <typename Append>
  void WriteWith(Append&& append) {
    append(buffer_);
    if (buffer_.size() >= kFlushAt) Flush();
  }
  void Flush() {
    if (error_ == 0 && !buffer_.empty()) error_ = WriteAll(fd_, buffer_);
    buffer_.clear();
  }
  // 0, or the errno of the first write that failed.
  int error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  int error_ = 0;
};

}  // namespace utils

#endif  // TARN_UTILS_BASE_BUFFERED_OUTPUT_H_
