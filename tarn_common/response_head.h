#ifndef TARN_TARN_COMMON_RESPONSE_HEAD_H_
#define TARN_TARN_COMMON_RESPONSE_HEAD_H_

// What the header lines of one request tell: the final status, the body's
// coding, where a redirect points; and the bound on their size.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "utils/base/error_value.h"

namespace tarn {

// Follows the header lines of one request as the transport hands them over,
// one whole line (CRLF included) per call: interim 1xx answers, then the
// final answer's block, then any trailers.
class ResponseHead {
 public:
  explicit ResponseHead(size_t limit) : limit_(limit) {}

  // Takes the next line. Fails, for good, once the lines of this request
  // pass the limit.
  std::expected<void, utils::ErrorValue> Add(std::string_view line);

  // The header block of a final (non-1xx) answer has ended.
  bool complete() const { return complete_; }
  // Of the answer whose status line came last; 0 before any.
  int status() const { return status_; }
  // Its first Content-Encoding is gzip (any case).
  bool gzip() const { return gzip_; }
  // It carries a non-empty Location.
  bool has_location() const { return !location_.empty(); }
  // That Location, blanks trimmed, as it came (possibly relative).
  const std::string& location() const { return location_; }

  // The message for header bytes over `limit`.
  static utils::ErrorValue OverLimit(size_t limit);

 private:
  size_t limit_;
  size_t seen_ = 0;
  bool complete_ = false;
  int status_ = 0;
  bool gzip_ = false;
  bool encoding_seen_ = false;
  std::string location_;
};

}  // namespace tarn

#endif  // TARN_TARN_COMMON_RESPONSE_HEAD_H_
