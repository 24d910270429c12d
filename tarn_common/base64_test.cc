#include "tarn_common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn_common/tarn_aes.h"
#include "tests/util/test_util.h"

namespace tarn {
namespace {

using testing::FromHex;
using testing::KeyFrom;

TEST(StringByteTest, NarrowsEachCodePointToItsLowByte) {
  struct Case {
    const char* what;
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"ASCII passes", "ab^c1", "ab^c1"},
      {"empty", "", ""},
      {"U+00E9", "\xC3\xA9", "\xE9"},
      {"U+4E2D", "\xE4\xB8\xAD", "\x2D"},
      {"U+0100 wraps to 0", "\xC4\x80", std::string(1, '\0')},
      {"U+1F600 four bytes", "\xF0\x9F\x98\x80", std::string(1, '\0')},
      {"U+10FFFF is the last valid", "\xF4\x8F\xBF\xBF", "\xFF"},
      {"U+FFFD itself", "\xEF\xBF\xBD", "\xFD"},
      // Every byte that does not begin a valid sequence is one U+FFFD.
      {"stray 0xFF", "\xFF", "\xFD"},
      {"stray continuation", "a\x80z", "a\xFDz"},
      {"overlong two-byte", "\xC0\xAF", "\xFD\xFD"},
      {"overlong three-byte", "\xE0\x80\xAF", "\xFD\xFD\xFD"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", "\xFD\xFD\xFD\xFD"},
      {"encoded surrogate", "\xED\xA0\x80", "\xFD\xFD\xFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xFD\xFD\xFD\xFD"},
      {"lead byte past F4", "\xF5\x80", "\xFD\xFD"},
      {"truncated at end", "\xE4\xB8", "\xFD\xFD"},
      {"truncated before ASCII", "\xE4\xB8z", "\xFD\xFDz"},
      {"truncated four-byte", "\xF0\x9F\x98", "\xFD\xFD\xFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringByte(c.text), c.bytes) << c.what;
  }
}

TEST(Base64UrlTest, Rfc4648Vectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      // RFC 4648 section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The two characters where the URL-safe alphabet of section 5
      // differs: standard "+/8=" and "+/+/".
      {"\xFB\xFF", "-_8="},
      {"\xFB\xFF\xBF", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeBase64Url(c.bytes), c.text);
    auto decoded = DecodeBase64Url(c.text);
    ASSERT_TRUE(decoded.has_value())
        << c.text << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64UrlTest, DecodingAcceptsLineBreaksAndLooseTrailingBits) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"Zm9v\nYmFy", "foobar"},
      {"Zm\r\n9vY\ng==\r\n", "foob"},
      {"Zg=\n=", "f"},
      {"\n\n", ""},
      {"Zh==", "f"},  // low bits of "h" carry no data and are not zero
      {"Zm9=", "fo"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeBase64Url(c.text);
    ASSERT_TRUE(decoded.has_value())
        << c.text << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64UrlTest, DecodingErrors) {
  const std::vector<std::string> broken = {
      "Zg",           // not a whole group
      "Zm9vY",        // not a whole group
      "Zm9vYmFy\nZ",  // line breaks do not count towards the groups
      "Zm9vY\nE=",    // nor when the text's length is whole groups
      "Zm9vYg",       // padding removed: required
      "Zm9vYmE",      // padding removed: required
      "Z===",         // "=" too early in the group
      "====",         // a group of padding alone
      "Zg==Zm9v",     // padding before the last group
      "Zg==\nZm9v",   // data after the padding
      "Zm=v",         // "=" inside the group
      "Zm9v+mFy",     // standard alphabet's "+"
      "Zm9v/mFy",     // standard alphabet's "/"
      "Zm9v YmFy",    // space
      "Zm9v\tYmFy",   // tab
      std::string("Zm9v\0mFy", 8),
      "Zm9v\xC3\xA9mF",  // non-ASCII
  };
  for (const std::string& text : broken) {
    auto decoded = DecodeBase64Url(text);
    EXPECT_FALSE(decoded.has_value()) << "accepted " << text;
    if (!decoded) {
      EXPECT_NE(decoded.error().message, "") << text;
    }
  }
}

class EnvelopeTest : public ::testing::Test {
 protected:
  Key key_ = KeyFrom("0123456789abcdefghijklmnopqrstuv");
};

TEST_F(EnvelopeTest, PrintedLengthAndPaddingFollowTheNarrowedLength) {
  struct Case {
    std::string text;
    size_t length;
    std::string tail;  // what the last group ends in
  };
  const std::vector<Case> cases = {
      {"", 24, "=="},                        // 16 bytes
      {std::string(12, 'a'), 40, "=="},      // 28 bytes
      {std::string(14, 'a'), 40, ""},        // 30 bytes
      {std::string(15, 'a'), 44, "=="},      // 31 bytes
      {std::string(13, 'a'), 40, "="},       // 29 bytes
      {"\xE4\xB8\xAD\xE4\xB8\xAD", 24, ""},  // two code points: 18 bytes
  };
  for (const Case& c : cases) {
    std::string printed = Base64Encode(key_, c.text);
    EXPECT_EQ(printed.size(), c.length) << c.text;
    size_t pads = printed.size() - printed.find_last_not_of('=') - 1;
    EXPECT_EQ(pads, c.tail.size()) << printed;
    EXPECT_EQ(printed.find_first_of("+/\n"), std::string::npos) << printed;
  }
}

TEST_F(EnvelopeTest, RoundTripOpensToNarrowedBytesWithFreshIv) {
  const std::string code =
      "4c4c4544-0042\t3510^02:11:22:33:44:55^10.0.0.2^caf\xC3\xA9\n";
  std::string first = Base64Encode(key_, code);
  std::string second = Base64Encode(key_, code);
  EXPECT_NE(first, second);
  for (const std::string& printed : {first, second}) {
    Opened opened = Base64Decode(key_, printed);
    EXPECT_FALSE(opened.error.has_value());
    EXPECT_EQ(opened.text, StringByte(code));
    EXPECT_EQ(opened.text.back(), '\n');
    EXPECT_NE(opened.text.find("caf\xE9"), std::string::npos);
  }
  // A line break inserted on the way does no harm.
  std::string wrapped = first.substr(0, 20) + "\r\n" + first.substr(20);
  EXPECT_EQ(Base64Decode(key_, wrapped).text, StringByte(code));
}

TEST_F(EnvelopeTest, DecodingOutcomes) {
  std::string printed = Base64Encode(key_, "abc^def");
  std::string unpadded = printed.substr(0, printed.find('='));
  ASSERT_NE(unpadded, printed);
  struct Case {
    const char* what;
    std::string printed;
    bool error;
    bool empty;
  };
  const std::vector<Case> cases = {
      {"as printed", printed, false, false},
      {"padding removed", unpadded, true, true},
      {"with a plus", "+" + printed.substr(1), true, true},
      {"empty text", "", false, true},
      // 16 bytes: an IV with nothing after it.
      {"IV only", EncodeBase64Url(std::string(16, 'x')), false, true},
      // Under 16 bytes: opening fails, and that error is dropped.
      {"too short to open", "Zm9vYmFy", false, true},
  };
  for (const Case& c : cases) {
    Opened opened = Base64Decode(key_, c.printed);
    EXPECT_EQ(opened.error.has_value(), c.error) << c.what;
    EXPECT_EQ(opened.text.empty(), c.empty) << c.what;
  }
}

TEST_F(EnvelopeTest, OtherKeyOpensToOtherBytesWithoutError) {
  std::string printed = Base64Encode(key_, "abc^def^ghi");
  Opened opened =
      Base64Decode(KeyFrom("vutsrqponmlkjihgfedcba9876543210"), printed);
  EXPECT_FALSE(opened.error.has_value());
  EXPECT_EQ(opened.text.size(), 11u);
  EXPECT_NE(opened.text, "abc^def^ghi");
}

}  // namespace
}  // namespace tarn
