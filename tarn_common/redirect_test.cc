/*
 * Pins the redirect decision with a table of answers, turning the three outcomes into one string
 * so that one table covers them. A second test sends hostile text through both failure paths and
 * through the request context. The functions keep no state, so the cases do not depend on their
 * order.
 */
#include "tarn_common/redirect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/util/test_util.h"

namespace tarn {
namespace {

using testing::kHostile;
using testing::Printable;

TEST(NextHopTest, Decisions) {
  struct Case {
    long status;
    std::optional<std::string_view> target;
    int requests_made;
    // "final", a URL to follow, or "error: <end of message>".
    std::string expected;
  };
  // The answer to request 9 may still be followed, the one to request 10 may not. The file target
  // at 10 reports the redirect limit and not its scheme, which fixes the order of those two
  // checks.
  const std::vector<Case> cases = {
      {200, std::nullopt, 1, "final"},
      {404, std::nullopt, 1, "final"},
      {301, "http://a.test/x", 1, "http://a.test/x"},
      {302, "https://a.test/x", 1, "https://a.test/x"},
      {303, "http://a.test/x", 5, "http://a.test/x"},
      {307, "HTTP://a.test/x", 1, "HTTP://a.test/x"},
      {308, "http://a.test/x", 9, "http://a.test/x"},
      {308, "http://a.test/x", 10,
       "error: Get \"http://a.test/x\": stopped after 10 redirects"},
      {302, "file:///etc/passwd", 10,
       "error: Get \"file:///etc/passwd\": stopped after 10 redirects"},
      {302, std::nullopt, 10, "final"},
      // No Location: the answer itself is the result.
      {301, std::nullopt, 1, "final"},
      {302, "", 1, "final"},
      // Only the five redirect codes move the client.
      {300, "http://a.test/x", 1, "final"},
      {304, "http://a.test/x", 1, "final"},
      {305, "http://a.test/x", 1, "final"},
      {200, "http://a.test/x", 1, "final"},
      {302, "file:///etc/passwd", 1,
       "error: Get \"file:///etc/passwd\": unsupported protocol scheme "
       "\"file\""},
      {301, "ftp://a.test/", 1,
       "error: Get \"ftp://a.test/\": unsupported protocol scheme \"ftp\""},
      {301, "gopher://a.test/", 1,
       "error: unsupported protocol scheme \"gopher\""},
      {307, "no-scheme-here", 1, "error: unsupported protocol scheme \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " +
                 std::string(c.target.value_or("(none)")) + " after " +
                 std::to_string(c.requests_made));
    auto next = NextHop(c.status, c.target, c.requests_made);
    // The outer test is for an error, the inner one for an empty optional, so **next is reached
    // only when there is a URL.
    std::string got = !next   ? "error: " + next.error().message
                      : *next ? **next
                              : "final";
    if (c.expected.starts_with("error: ")) {
      // Skips the 7 characters of "error: " and compares the end, so a case may leave out the "Get
      // ..." context, as the gopher one does.
      EXPECT_TRUE(got.starts_with("error: ") &&
                  got.ends_with(c.expected.substr(7)))
          << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(NextHopTest, OutsideTextIsEscaped) {
  const std::string hostile = kHostile;
  // The first target fails on its scheme, the second on the count, before its scheme is looked at.
  for (const auto& [target, requests] :
       {std::pair{"ftp" + hostile + "://a.test/", 1},
        std::pair{"http://a.test/" + hostile, 10}}) {
    auto next = NextHop(302, target, requests);
    ASSERT_FALSE(next);
    EXPECT_TRUE(Printable(next.error().message)) << next.error().message;
  }
  EXPECT_TRUE(Printable(RequestContext("http://a.test/" + hostile)));
}

}  // namespace
}  // namespace tarn
