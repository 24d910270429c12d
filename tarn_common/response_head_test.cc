/*
 * Feeds header lines to a ResponseHead and checks what it reports. Feed runs a whole list through
 * a fresh object and folds the getters into a Head, so that a case is one comparison. The limit
 * has its own test, which calls Add directly because some lines must fail there.
 */
#include "tarn_common/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn {
namespace {

struct Head {
  bool complete;
  int status;
  bool gzip;
  bool location;
  // Lets EXPECT_EQ compare all four values at once.
  bool operator==(const Head&) const = default;
};

// The default limit is above the total size of each list below, so no Add should fail here.
Head Feed(const std::vector<std::string>& lines, size_t limit = 1000) {
  ResponseHead head(limit);
  for (const std::string& line : lines) {
    EXPECT_TRUE(head.Add(line)) << line;
  }
  return {head.complete(), head.status(), head.gzip(), head.has_location()};
}

TEST(ResponseHeadTest, WhatTheLinesTell) {
  EXPECT_EQ(Feed({"HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n"}),
            (Head{false, 200, false, false}));
  EXPECT_EQ(Feed({"HTTP/1.1 200 OK\r\n", "Content-Encoding: gzip\r\n", "\r\n"}),
            (Head{true, 200, true, false}));
  EXPECT_EQ(
      Feed({"HTTP/1.1 200 OK\r\n", "content-encoding:  GZip \r\n", "\r\n"}),
      (Head{true, 200, true, false}));
  // The whole value must equal gzip; a list that merely starts with it does not count.
  EXPECT_EQ(
      Feed({"HTTP/1.1 200 OK\r\n", "Content-Encoding: gzip, br\r\n", "\r\n"}),
      (Head{true, 200, false, false}));
  EXPECT_EQ(Feed({"HTTP/1.1 200 OK\r\n", "Content-Encoding: br\r\n",
                  "Content-Encoding: gzip\r\n", "\r\n"}),
            (Head{true, 200, false, false}))
      << "only the first Content-Encoding counts";
  EXPECT_EQ(Feed({"HTTP/1.1 302 Found\r\n", "Location: /hop/1\r\n", "\r\n"}),
            (Head{true, 302, false, true}));
  EXPECT_EQ(Feed({"HTTP/1.1 302 Found\r\n", "Location:   \r\n", "\r\n"}),
            (Head{true, 302, false, false}));
  // An interim answer is forgotten once the final one begins.
  EXPECT_EQ(Feed({"HTTP/1.1 100 Continue\r\n", "Location: /x\r\n", "\r\n"}),
            (Head{false, 100, false, true}));
  EXPECT_EQ(Feed({"HTTP/1.1 103 Early Hints\r\n", "Location: /x\r\n", "\r\n",
                  "HTTP/1.1 200 OK\r\n", "\r\n"}),
            (Head{true, 200, false, false}));
  // Trailers change nothing.
  EXPECT_EQ(Feed({"HTTP/1.1 200 OK\r\n", "\r\n", "Content-Encoding: gzip\r\n",
                  "HTTP/1.1 301 x\r\n", "\r\n"}),
            (Head{true, 200, false, false}));
  // With no reason phrase and a shorter version, the code is still the three characters after the
  // first space.
  EXPECT_EQ(Feed({"HTTP/2 404 \r\n", "\r\n"}), (Head{true, 404, false, false}));
}

TEST(ResponseHeadTest, BoundCountsEveryLineOfTheRequest) {
  ResponseHead head(64);
  EXPECT_TRUE(head.Add("HTTP/1.1 100 Continue\r\n"));     // 23
  EXPECT_TRUE(head.Add("\r\n"));                          // 25
  EXPECT_TRUE(head.Add("HTTP/1.1 200 OK\r\n"));           // 42
  EXPECT_FALSE(head.Add("X: 12345678901234567890\r\n"));  // 67 > 64
  // Exactly 17 bytes pass, since the bound itself is allowed; the blank line makes 19. The empty
  // line adds nothing, but the count stays at 19 and fails again.
  ResponseHead at_limit(17);
  EXPECT_TRUE(at_limit.Add("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(at_limit.Add("\r\n"));
  EXPECT_FALSE(at_limit.Add("")) << "stays failed";
}

}  // namespace
}  // namespace tarn
