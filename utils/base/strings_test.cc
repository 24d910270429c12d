/*
 * Pins the exact output of the string helpers, with inputs chosen at the edges of their rules:
 * control and high bytes, text that trims to nothing, and characters just outside the ranges that
 * count as letters or digits.
 */
#include "utils/base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

TEST(QuoteForMessageTest, EscapesWhatATerminalWouldAct) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"http://a/b?c=d", R"("http://a/b?c=d")"},
      {"say \"hi\" \\", R"("say \"hi\" \\")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      // ESC of a colour sequence, BEL ending an OSC title, DEL.
      {"\x1b[31mred\x07\x7f", R"("\x1b[31mred\x07\x7f")"},
      // C1 CSI as UTF-8 (U+009B) and a lone high byte.
      {"\xc2\x9b"
       "2J\xff",
       R"("\xc2\x9b2J\xff")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteForMessage(c.in), c.want) << c.want;
  }
}

TEST(TrimTest, DropsOnlyTheGivenBytesAtBothEnds) {
  EXPECT_EQ(Trim(" \t\v\f\r\n a b \n"), "a b");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim(""), "");
  // The caller's set replaces the default one, so the line breaks stay and shield the spaces
  // behind them.
  EXPECT_EQ(Trim("\n a \n", " "), "\n a \n");
  EXPECT_EQ(Trim("\t a \t", " \t"), "a");
}

TEST(AsciiCaseTest, FoldsAsciiLettersOnly) {
  EXPECT_EQ(AsciiLower("HeLLo-Z@[\xc3\x89"), "hello-z@[\xc3\x89");
  EXPECT_TRUE(EqualsIgnoringAsciiCase("Location", "LOCATION"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("Location", "Locatio"));
  // The second bytes differ and are not ASCII letters, so an accented capital and its small form
  // stay unequal.
  EXPECT_FALSE(EqualsIgnoringAsciiCase("\xc3\x89", "\xc3\xa9"));
}

TEST(HexTest, DigitsBothWays) {
  std::string out;
  for (int b : {0x00, 0x0f, 0xa0, 0xff})
    AppendHex(out, static_cast<uint8_t>(b));
  EXPECT_EQ(out, "000fa0ff");
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('9'), 9);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  // Apart from the space, these are direct neighbours of the accepted ranges, so a bound off by
  // one would show.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' '})
    EXPECT_EQ(HexValue(c), -1) << c;
}

}  // namespace
}  // namespace utils
