// Scopes, token names and tokens as the desk's tools and the daemon read
// them.

#include "tarn_registry/tokens.h"

#include <gtest/gtest.h>

#include <set>

namespace tarn::registry {
namespace {

TEST(TokensTest, ScopesAreReadStrictlyAndWrittenInOneOrder) {
  struct Case {
    const char* text;
    int scopes;  // -1: refused
    const char* written;
  } cases[] = {
      {"enroll", kScopeEnroll, "enroll"},
      {"licence,check", kScopeLicence | kScopeCheck, "check,licence"},
      {"enroll,check,read,licence", 15, "enroll,check,read,licence"},
      {"", -1, ""},
      {"check,", -1, ""},
      {",check", -1, ""},
      {"check,check", -1, ""},
      {"Check", -1, ""},
      {"check read", -1, ""},
      {"admin", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseScopes(c.text);
    if (c.scopes < 0) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.scopes);
    EXPECT_EQ(ScopesText(*parsed), c.written);
  }
}

TEST(TokensTest, NamesAreShortAndPlain) {
  for (const char* good : {"a", "fleet-bot", "app_1.prod", "A9"}) {
    EXPECT_EQ(TokenNameProblem(good), std::nullopt) << good;
  }
  for (const std::string& bad :
       {std::string(), std::string(65, 'a'), std::string("a b"),
        std::string("a/b"), std::string("caf\xc3\xa9"), std::string("a\n")}) {
    EXPECT_NE(TokenNameProblem(bad), std::nullopt) << bad;
  }
}

TEST(TokensTest, TokensAreFreshAndKeptOnlyAsTheirDigest) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto token = NewToken();
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(token->size(), 5u + 64u);
    EXPECT_TRUE(token->starts_with("tarn_"));
    EXPECT_TRUE(seen.insert(*token).second);
  }
  // SHA-256 of "abc" (FIPS 180-2, appendix B.1).
  EXPECT_EQ(TokenDigest("abc"),
            std::string("\xba\x78\x16\xbf\x8f\x01\xcf\xea\x41\x41\x40\xde\x5d"
                        "\xae\x22\x23\xb0\x03\x61\xa3\x96\x17\x7a\x9c\xb4\x10"
                        "\xff\x61\xf2\x00\x15\xad",
                        32));
  EXPECT_TRUE(SameDigest(TokenDigest("x"), TokenDigest("x")));
  EXPECT_FALSE(SameDigest(TokenDigest("x"), TokenDigest("y")));
  EXPECT_FALSE(SameDigest("", ""));
  EXPECT_FALSE(SameDigest(TokenDigest("x"), TokenDigest("x").substr(1)));
}

}  // namespace
}  // namespace tarn::registry
