#ifndef TARN_TARN_COMMON_BODY_DECODER_H_
#define TARN_TARN_COMMON_BODY_DECODER_H_

// The answer's body, bounded, with the gzip coding undone by hand so that the
// bound holds after decoding.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/base/error_value.h"
#include "utils/base/scoped.h"

struct z_stream_s;

namespace tarn {

// Ends and frees an inflate stream of BodyDecoder.
void FreeInflateStream(z_stream_s* stream);

// Collects a body as it comes off the wire, up to `limit` bytes after
// decoding, and undoes a gzip coding (one member or several in a row) on the
// way. Stops inflating as soon as the bound is passed, so a small stream
// that expands to gigabytes costs no more than `limit`.
class BodyDecoder {
 public:
  enum class Coding { kIdentity, kGzip };

  BodyDecoder(Coding coding, size_t limit);

  // Takes the next bytes. An error (over the bound, corrupt gzip, no memory
  // for zlib) is final: the body is unreadable and reading should stop.
  std::expected<void, utils::ErrorValue> Feed(std::string_view bytes);

  // The decoded body once the wire is done; an error after a failed Feed or
  // when a gzip stream ended short. An empty gzip body gives "".
  std::expected<std::string, utils::ErrorValue> Finish() &&;

 private:
  std::expected<void, utils::ErrorValue> Inflate(std::string_view bytes);

  Coding coding_;
  size_t limit_;
  std::string body_;
  std::optional<utils::ErrorValue> error_;
  utils::CHandle<z_stream_s, FreeInflateStream> stream_;
  bool member_ended_ = false;  // the last gzip member is complete
};

}  // namespace tarn

#endif  // TARN_TARN_COMMON_BODY_DECODER_H_
