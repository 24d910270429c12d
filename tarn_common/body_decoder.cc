/*
 * Collects a body into one string, bounded by its size after decoding. Feed either appends the
 * bytes as they are or hands them to Inflate, which keeps zlib's state between calls, so the input
 * may be split anywhere. The first error is stored and answers later calls to Feed and Finish;
 * without one, Finish moves the string out.
 */
#include "tarn_common/body_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

namespace tarn {

void FreeInflateStream(z_stream* stream) {
  inflateEnd(stream);
  delete stream;
}

BodyDecoder::BodyDecoder(Coding coding, size_t limit)
    : coding_(coding), limit_(limit) {}

std::expected<void, utils::ErrorValue> BodyDecoder::Feed(
    std::string_view bytes) {
  if (error_) return std::unexpected(*error_);
  std::expected<void, utils::ErrorValue> fed;
  if (coding_ == Coding::kGzip) {
    fed = Inflate(bytes);
  } else if (body_.size() + bytes.size() > limit_) {
    fed = std::unexpected(
        utils::ErrorValue{"body over " + std::to_string(limit_) + " bytes"});
  } else {
    body_.append(bytes);
  }
  if (!fed) error_ = fed.error();
  return fed;
}

std::expected<void, utils::ErrorValue> BodyDecoder::Inflate(
    std::string_view bytes) {
  if (bytes.empty()) return {};
  if (!stream_) {
    // Value-initialised, so the allocator fields are null and zlib uses its own. stream_ takes
    // over only once inflateInit2 has succeeded, as its deleter calls inflateEnd.
    auto stream = std::make_unique<z_stream>();
    // 16 + MAX_WBITS: a gzip wrapper, not zlib's own.
    if (inflateInit2(stream.get(), 16 + MAX_WBITS) != Z_OK) {
      return std::unexpected(utils::ErrorValue{"gzip: cannot start zlib"});
    }
    stream_.reset(stream.release());
  }
  z_stream& z = *stream_;
  while (!bytes.empty()) {
    // zlib counts in uInt.
    size_t piece = std::min<size_t>(bytes.size(), 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(piece);
    while (true) {
      if (member_ended_) {
        // member_ended_ stays true here, which is how Finish tells a complete stream from a cut
        // one.
        if (z.avail_in == 0) break;
        // Another member follows.
        if (inflateReset(&z) != Z_OK) {
          return std::unexpected(utils::ErrorValue{"gzip: cannot reset zlib"});
        }
        member_ended_ = false;
      }
      // Never more room than one byte past the bound: a bomb stops here.
      Bytef out[16 * 1024];
      // body_ is within limit_ here, since passing it is a final error, so the subtraction cannot
      // wrap. With a limit of 100 and 90 bytes held, room is 11.
      size_t room = std::min(sizeof out, limit_ - body_.size() + 1);
      z.next_out = out;
      z.avail_out = static_cast<uInt>(room);
      int rc = inflate(&z, Z_NO_FLUSH);
      body_.append(reinterpret_cast<char*>(out), room - z.avail_out);
      if (body_.size() > limit_) {
        return std::unexpected(utils::ErrorValue{
            "body over " + std::to_string(limit_) + " bytes after gunzip"});
      }
      if (rc == Z_STREAM_END) {
        member_ended_ = true;
        continue;
      }
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // wants more input
      if (rc != Z_OK) {
        return std::unexpected(utils::ErrorValue{
            std::string("gzip: ") + (z.msg != nullptr ? z.msg : "corrupt")});
      }
      // A full output buffer may mean that zlib holds more, so go round again even without input.
      if (z.avail_in == 0 && z.avail_out != 0) break;
    }
    bytes.remove_prefix(piece);
  }
  return {};
}

std::expected<std::string, utils::ErrorValue> BodyDecoder::Finish() && {
  if (error_) return std::unexpected(*error_);
  // No stream_ means that no byte came: an empty body.
  if (coding_ == Coding::kGzip && stream_ && !member_ended_) {
    return std::unexpected(utils::ErrorValue{"gzip: stream ends short"});
  }
  return std::move(body_);
}

}  // namespace tarn
