/*
 * Checks BodyDecoder against gzip streams built on the spot with zlib. Decode pushes a wire
 * through Feed in fixed-size pieces and ends with Finish; the table test runs each case at three
 * piece sizes, so the result must not depend on where the wire is split. A second test drives the
 * decoder directly to see that passing the bound is final.
 */
#include "tarn_common/body_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "tarn_common/external_address.h"
#include "utils/base/error_value.h"

namespace tarn {
namespace {

// Compresses in a single deflate call: deflateBound, asked after deflateInit2, gives room for the
// worst case, so Z_FINISH must reach Z_STREAM_END at once. The string is then cut to the bytes
// written.
std::string Gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(
      deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Feeds `wire` in pieces of `piece` bytes; the first Feed error or Finish.
std::expected<std::string, utils::ErrorValue> Decode(BodyDecoder::Coding coding,
                                                     const std::string& wire,
                                                     size_t piece,
                                                     size_t limit = 100) {
  BodyDecoder decoder(coding, limit);
  // An empty wire makes no Feed call, so Finish alone decides. `piece` must not be 0, or the loop
  // would not advance.
  for (size_t at = 0; at < wire.size(); at += piece) {
    TARN_RETURN_IF_ERROR(
        decoder.Feed(std::string_view(wire).substr(at, piece)));
  }
  return std::move(decoder).Finish();
}

TEST(BodyDecoderTest, InPieces) {
  using enum BodyDecoder::Coding;
  const std::string address = "203.0.113.7\n";
  const std::string hundred(100, 'x');
  const std::string gzipped = Gzip(address);
  std::string corrupt = gzipped;
  // The gzip header written by Gzip takes 10 bytes, so index 12 falls in the compressed data.
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0x55);
  std::string bad_crc = gzipped;
  // A member ends in four checksum bytes and four length bytes, so the sixth byte from the end
  // belongs to the checksum.
  bad_crc[bad_crc.size() - 6] =
      static_cast<char>(bad_crc[bad_crc.size() - 6] ^ 1);
  struct Case {
    const char* what;
    BodyDecoder::Coding coding;
    std::string wire;
    std::optional<std::string> body;  // nullopt: unreadable
  };
  const std::vector<Case> cases = {
      {"identity", kIdentity, address, address},
      {"identity, empty", kIdentity, "", ""},
      {"identity, at the bound", kIdentity, hundred, hundred},
      {"identity, one past", kIdentity, hundred + "x", std::nullopt},
      {"gzip", kGzip, gzipped, address},
      {"gzip, empty body", kGzip, "", ""},
      {"gzip, two members", kGzip, gzipped + Gzip("more"), address + "more"},
      {"gzip, at the bound", kGzip, Gzip(hundred), hundred},
      {"gzip, one past", kGzip, Gzip(hundred + "x"), std::nullopt},
      {"gzip, cut short", kGzip, gzipped.substr(0, gzipped.size() - 3),
       std::nullopt},
      {"gzip, corrupt data", kGzip, corrupt, std::nullopt},
      {"gzip, bad checksum", kGzip, bad_crc, std::nullopt},
      {"gzip, trailing junk", kGzip, gzipped + "junk", std::nullopt},
      {"not gzip at all", kGzip, address, std::nullopt},
  };
  for (const Case& c : cases) {
    // Single bytes split the header, the trailer and the border between members across Feed calls;
    // 1 MiB hands over each wire whole.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " +
                   std::to_string(piece));
      auto body = Decode(c.coding, c.wire, piece);
      if (c.body) {
        ASSERT_TRUE(body) << body.error().message;
        EXPECT_EQ(*body, *c.body);
      } else {
        EXPECT_FALSE(body) << *body;
      }
    }
  }
}

TEST(BodyDecoderTest, BombStopsAtTheFirstPiece) {
  // 50 MiB of zeros in about 50 KB: the first 1 KiB alone expands past the
  // bound, so the decoder must give up on it without inflating the rest.
  const std::string bomb = Gzip(std::string(50 << 20, '\0'));
  ASSERT_LT(bomb.size(), 100u * 1024);
  BodyDecoder decoder(BodyDecoder::Coding::kGzip, kIpServiceBodyLimit);
  EXPECT_FALSE(decoder.Feed(std::string_view(bomb).substr(0, 1024)));
  // Answered from the stored error, so the rest of the bomb never reaches zlib.
  EXPECT_FALSE(decoder.Feed(std::string_view(bomb).substr(1024)))
      << "stays failed";
  EXPECT_FALSE(std::move(decoder).Finish());
}

}  // namespace
}  // namespace tarn
