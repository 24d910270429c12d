#include "utils/base/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

// What JSON (RFC 8259) makes of one byte, written out case by case.
std::string Expected(unsigned char b, JsonHighBytes high) {
  switch (b) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
  }
  if (b < 0x20 || b == 0x7f || (b >= 0x80 && high != JsonHighBytes::kUtf8)) {
    static const char kHex[] = "0123456789abcdef";
    return std::string("\\u00") + kHex[b >> 4] + kHex[b & 15];
  }
  return std::string(1, static_cast<char>(b));
}

// Every byte value at every place of the words the writer reads eight
// bytes at a time, among plain bytes, in both modes: a byte that needs an
// escape is never let through with its word.
TEST(JsonStringTest, EveryByteAtEveryPlaceOfAWord) {
  for (JsonHighBytes high :
       {JsonHighBytes::kAsCodePoints, JsonHighBytes::kUtf8}) {
    for (int b = 0; b < 256; ++b) {
      for (size_t at = 0; at < 19; ++at) {
        // Plain neighbours on either side, some of them just past the
        // ranges that need escapes (0x20, 0x7e, 0x21, 0x5d).
        std::string bytes = " ~!]abcdefghijklmnop";
        bytes[at] = static_cast<char>(b);
        std::string want = "\"";
        for (unsigned char c : bytes) want += Expected(c, high);
        want += '"';
        std::string out = "x";
        AppendJsonString(out, bytes, high);
        ASSERT_EQ(out, "x" + want) << "byte " << b << " at " << at;
      }
    }
  }
}

TEST(JsonStringTest, HighBytesAsCodePointsOrAsTheyAre) {
  std::string out;
  AppendJsonString(out, "l\xc3\xa9\x7f", JsonHighBytes::kUtf8);
  EXPECT_EQ(out, "\"l\xc3\xa9\\u007f\"");
  out.clear();
  AppendJsonString(out, "l\xc3\xa9");
  EXPECT_EQ(out, "\"l\\u00c3\\u00a9\"");
  out.clear();
  AppendJsonString(out, "");
  EXPECT_EQ(out, "\"\"");
}

}  // namespace
}  // namespace utils
