/*
 * Table-driven tests for the pure steps around the HTTP exchange: parsing the service setting,
 * building the URL, choosing the next hop, reading header lines and decoding the body. No request
 * is sent; settings, statuses, header lines and body bytes are handed straight to each step. Feed
 * runs lines through a ResponseHead and returns a snapshot to compare. Gzip builds real compressed
 * input, and Decode cuts it into pieces, since the result must not depend on how the bytes are
 * split. Size bounds are tested both at the limit and just past it.
 */
#include "tarn_common/external_address.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "tarn_common/body_decoder.h"
#include "tarn_common/ip_service.h"
#include "tarn_common/redirect.h"
#include "tarn_common/response_head.h"

namespace tarn {
namespace {

TEST(ParseIpServiceTest, Forms) {
  struct Case {
    const char* setting;
    // On a mismatch the trace text names the setting, so a failing row can be found without
    // counting.
    std::optional<IpService> service;  // nullopt: malformed
  };
  // Port 80 is filled in when none is given. The rows probe both ends of the port range: 1 and
  // 65535 pass, 0 and 65536 do not. A colon must be followed by plain digits, and an IPv6 address
  // needs its brackets, which the parsed host no longer carries.
  const std::vector<Case> cases = {
      {"myexternalip.com", IpService{"myexternalip.com", 80}},
      {"ip-service_1.example", IpService{"ip-service_1.example", 80}},
      {"127.0.0.1:8080", IpService{"127.0.0.1", 8080}},
      {"example.test:1", IpService{"example.test", 1}},
      {"example.test:65535", IpService{"example.test", 65535}},
      {"[::1]:8080", IpService{"::1", 8080}},
      {"[2001:db8::7]", IpService{"2001:db8::7", 80}},
      {"", std::nullopt},
      {":8080", std::nullopt},
      {"example.test:", std::nullopt},
      {"example.test:0", std::nullopt},
      {"example.test:65536", std::nullopt},
      {"example.test:080080", std::nullopt},
      {"example.test:80a", std::nullopt},
      {"example.test:+80", std::nullopt},
      {"example.test:-1", std::nullopt},
      {"example.test:80:81", std::nullopt},
      {"example.test/raw", std::nullopt},
      {"example.test:80/raw", std::nullopt},
      {"user@example.test", std::nullopt},
      {"http://example.test", std::nullopt},
      {"example.test?x", std::nullopt},
      {" example.test", std::nullopt},
      {"example.test\n", std::nullopt},
      {"::1", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]8080", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[example.test]:80", std::nullopt},
      {"[]:80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("setting \"") + c.setting + "\"");
    auto parsed = ParseIpService(c.setting);
    if (c.service) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. The streamed
      // text is evaluated only on failure, when the result does hold an error to read.
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.service);
    } else {
      EXPECT_FALSE(parsed) << parsed->host << " port " << parsed->port;
    }
  }
}

TEST(ParseIpServiceTest, ErrorQuotesTheSetting) {
  auto parsed = ParseIpService("a\x1b[b");
  ASSERT_FALSE(parsed);
  // Position 0 means the message starts with the quoted setting. The ESC byte must show up as the
  // four characters \x1b, while the printable "[b" after it stays as it is.
  EXPECT_EQ(parsed.error().message.find("ip service \"a\\x1b[b\""), 0u)
      << parsed.error().message;
}

TEST(RawUrlTest, PortLeftOutOnlyWhenDefault) {
  // The host is stored without brackets, so RawUrl has to put them back around an IPv6 address,
  // with or without a port after it.
  EXPECT_EQ(RawUrl({"myexternalip.com", 80}), "http://myexternalip.com/raw");
  EXPECT_EQ(RawUrl({"127.0.0.1", 8080}), "http://127.0.0.1:8080/raw");
  EXPECT_EQ(RawUrl({"::1", 8080}), "http://[::1]:8080/raw");
  EXPECT_EQ(RawUrl({"::1", 80}), "http://[::1]/raw");
}

TEST(NextHopTest, Decisions) {
  struct Case {
    long status;
    std::optional<std::string_view> target;
    // Counts the request just answered: after 9 a redirect is still followed, after 10 it is
    // refused.
    int requests_made;
    // "final", a URL to follow, or "error: <end of message>".
    std::string expected;
  };
  // Some rows fix the order of the checks. A file: target after 10 requests reports the redirect
  // limit, not the scheme, so the limit is tested first. A 302 without a target after 10 requests
  // is still final, so a missing target is tested before the limit.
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
    // The result has three outcomes in two layers: an error, a value holding a URL, or a value
    // holding nothing. They are flattened into one string so that a single column can state them
    // all.
    std::string got = !next   ? "error: " + next.error().message
                      : *next ? **next
                              : "final";
    if (c.expected.starts_with("error: ")) {
      // Seven is the length of "error: ". Only the end of the message is compared, so a row may
      // leave out the leading part, as the gopher row does with its Get prefix.
      EXPECT_TRUE(got.starts_with("error: ") &&
                  got.ends_with(c.expected.substr(7)))
          << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(MessagesTest, OutsideTextIsEscaped) {
  // ESC, OSC, a C1 byte (raw and in UTF-8) and a line feed.
  const std::string hostile = "\x1b[31m\x1b]0;owned\x07\x9b\xc2\x9b\n";
  // Each call that is asked for error() must really fail, since reading the error of a successful
  // result is undefined.
  std::vector<std::string> messages;
  messages.push_back(ParseIpService("a" + hostile).error().message);
  messages.push_back(
      NextHop(302, "ftp" + hostile + "://a.test/", 1).error().message);
  // Ten requests made brings up the redirect limit message, which quotes the URL; the call above
  // reaches the scheme message instead.
  messages.push_back(
      NextHop(302, "http://a.test/" + hostile, 10).error().message);
  messages.push_back(RequestContext("http://a.test/" + hostile));
  for (const std::string& message : messages) {
    for (char c : message) {
      // Without the cast, bytes such as 0x9b would be negative where char is signed. As unsigned
      // they compare as 155 and fail the upper bound on every platform.
      auto b = static_cast<unsigned char>(c);
      EXPECT_TRUE(b >= 0x20 && b < 0x7f) << message;
    }
  }
}

// A copy of what ResponseHead reports after the last line, with a defaulted comparison so that a
// whole expected state fits in one EXPECT_EQ.
struct Head {
  bool complete;
  int status;
  bool gzip;
  bool location;
  bool operator==(const Head&) const = default;
};

// The default limit is far above the total of any list passed here, so a refused line points to
// parsing and not to the size bound.
Head Feed(const std::vector<std::string>& lines, size_t limit = 1000) {
  ResponseHead head(limit);
  for (const std::string& line : lines) {
    EXPECT_TRUE(head.Add(line)) << line;
  }
  return {head.complete(), head.status(), head.gzip(), head.has_location()};
}

TEST(ResponseHeadTest, WhatTheLinesTell) {
  // Without the blank line the head stays incomplete, though the status is already known.
  EXPECT_EQ(Feed({"HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n"}),
            (Head{false, 200, false, false}));
  EXPECT_EQ(Feed({"HTTP/1.1 200 OK\r\n", "Content-Encoding: gzip\r\n", "\r\n"}),
            (Head{true, 200, true, false}));
  // The coding is matched without regard to case or surrounding blanks.
  EXPECT_EQ(
      Feed({"HTTP/1.1 200 OK\r\n", "content-encoding:  GZip \r\n", "\r\n"}),
      (Head{true, 200, true, false}));
  EXPECT_EQ(
      Feed({"HTTP/1.1 200 OK\r\n", "Content-Encoding: gzip, br\r\n", "\r\n"}),
      (Head{true, 200, false, false}));
  EXPECT_EQ(Feed({"HTTP/1.1 200 OK\r\n", "Content-Encoding: br\r\n",
                  "Content-Encoding: gzip\r\n", "\r\n"}),
            (Head{true, 200, false, false}))
      << "only the first Content-Encoding counts";
  EXPECT_EQ(Feed({"HTTP/1.1 302 Found\r\n", "Location: /hop/1\r\n", "\r\n"}),
            (Head{true, 302, false, true}));
  // A Location made only of blanks counts as none.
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
  EXPECT_EQ(Feed({"HTTP/2 404 \r\n", "\r\n"}), (Head{true, 404, false, false}));
}

TEST(ResponseHeadTest, BoundCountsEveryLineOfTheRequest) {
  ResponseHead head(64);
  EXPECT_TRUE(head.Add("HTTP/1.1 100 Continue\r\n"));     // 23
  EXPECT_TRUE(head.Add("\r\n"));                          // 25
  EXPECT_TRUE(head.Add("HTTP/1.1 200 OK\r\n"));           // 42
  EXPECT_FALSE(head.Add("X: 12345678901234567890\r\n"));  // 67 > 64
  // The status line is 17 bytes, so it fills the bound exactly and passes; the blank line makes 19
  // and is refused. The empty line after it adds no bytes and is still refused, so the failure has
  // to be remembered, not recomputed.
  ResponseHead at_limit(17);
  EXPECT_TRUE(at_limit.Add("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(at_limit.Add("\r\n"));
  EXPECT_FALSE(at_limit.Add("")) << "stays failed";
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format.
  EXPECT_EQ(
      deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can end the stream.
  // The spare bytes are cut off afterwards using total_out.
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
  // An empty wire skips the loop and goes straight to Finish, which is how the empty body rows
  // work. The piece size must not be zero or the loop would never advance; substr shortens the
  // last piece by itself.
  for (size_t at = 0; at < wire.size(); at += piece) {
    if (auto fed = decoder.Feed(std::string_view(wire).substr(at, piece));
        !fed) {
      return std::unexpected(fed.error());
    }
  }
  return std::move(decoder).Finish();
}

TEST(BodyDecoderTest, InPieces) {
  using enum BodyDecoder::Coding;
  const std::string address = "203.0.113.7\n";
  const std::string hundred(100, 'x');
  const std::string gzipped = Gzip(address);
  std::string corrupt = gzipped;
  // The gzip header written by zlib takes 10 bytes here, so index 12 lies inside the compressed
  // data.
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0x55);
  std::string bad_crc = gzipped;
  // The last 8 bytes are a 4-byte checksum and a 4-byte length. Counting 6 back from the end hits
  // the checksum, leaving data and length intact.
  bad_crc[bad_crc.size() - 6] =
      static_cast<char>(bad_crc[bad_crc.size() - 6] ^ 1);
  struct Case {
    const char* what;
    BodyDecoder::Coding coding;
    std::string wire;
    std::optional<std::string> body;  // nullopt: unreadable
  };
  // The bound rows rely on Decode's default limit of 100. Cutting 3 bytes removes only part of the
  // trailing length, so all the data has arrived and the body must still be refused.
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
    // One byte at a time splits the gzip header and trailer at every position, 7 leaves uneven
    // cuts, and 1 MiB delivers each wire whole.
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
  // Deflate shrinks zeros by roughly 1000 to 1, so 52428800 bytes come out well under 102400. This
  // confirms that the input really is a small body with a huge expansion.
  ASSERT_LT(bomb.size(), 100u * 1024);
  BodyDecoder decoder(BodyDecoder::Coding::kGzip, kIpServiceBodyLimit);
  EXPECT_FALSE(decoder.Feed(std::string_view(bomb).substr(0, 1024)));
  EXPECT_FALSE(decoder.Feed(std::string_view(bomb).substr(1024)))
      << "stays failed";
  // Finish must also report the failure, so a caller that ignored the Feed results cannot get a
  // partial body.
  EXPECT_FALSE(std::move(decoder).Finish());
}

}  // namespace
}  // namespace tarn
