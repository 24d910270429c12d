// What the service decides from a request's text alone: its route, and
// the codes or licence terms its body asks for.

#include "tarn_machine_registryd/routes.h"

#include <gtest/gtest.h>

#include "tarn_machine_registryd/daemon_arguments.h"
#include "tarn_machine_registryd/rate_limit.h"

namespace tarn::registryd {
namespace {

// Runs a table through MatchRoute: paths that fit, known paths with a wrong method, near misses
// such as a trailing slash, and labels whose decoded bytes are refused.
TEST(RoutesTest, MethodsAndPathsFindTheirRoute) {
  struct Case {
    const char* method;
    const char* path;
    int status;  // 0: routed
    // For a routed case this and the parameter are both compared; refused cases leave them empty
    // and are checked by status alone.
    std::string_view pattern;
    std::string param;
  } cases[] = {
      {"POST", "/v1/enroll", 0, "/v1/enroll", ""},
      {"POST", "/v1/check", 0, "/v1/check", ""},
      {"GET", "/v1/machines/web-01", 0, "/v1/machines/{label}", "web-01"},
      // The label is decoded after the path is split: "/" may be in it.
      {"GET", "/v1/machines/rack%2F7%20b", 0, "/v1/machines/{label}",
       "rack/7 b"},
      {"GET", "/v1/machines/web-01/history", 0, "/v1/machines/{label}/history",
       "web-01"},
      {"HEAD", "/v1/duplicates", 0, "/v1/duplicates", ""},
      {"POST", "/v1/licences", 0, "/v1/licences", ""},
      {"GET", "/v1/licences/abc", 0, "/v1/licences/{id}", "abc"},
      {"POST", "/v1/licences/abc/revoke", 0, "/v1/licences/{id}/revoke", "abc"},
      {"GET", "/v1/revocations", 0, "/v1/revocations", ""},
      {"GET", "/healthz", 0, "/healthz", ""},
      {"GET", "/metrics", 0, "/metrics", ""},
      {"GET", "/v1/enroll", 405, "", ""},
      {"DELETE", "/v1/machines/web-01", 405, "", ""},
      {"GET", "/v1/machines/", 404, "", ""},
      {"GET", "/v1/machines", 404, "", ""},
      {"GET", "/v1/enroll/", 404, "", ""},
      {"GET", "/v2/check", 404, "", ""},
      {"GET", "", 404, "", ""},
      {"GET", "/v1/machines/%zz", 400, "", ""},
      {"GET", "/v1/machines/a%2", 400, "", ""},
      // A label the desk refuses names no machine, whatever the store.
      {"GET", "/v1/machines/%ff", 404, "", ""},
      {"GET", "/v1/machines/%00", 404, "", ""},
      {"GET", "/v1/machines/%c0%af", 404, "", ""},
      {"GET", "/v1/machines/web%0a01/history", 404, "", ""},
      {"GET", "/v1/machines/%20web-01", 404, "", ""},
      {"GET", "/v1/machines/%e2%80%8bweb-01", 404, "", ""},
      {"GET", "/v1/machines/caf%c3%a9", 0, "/v1/machines/{label}",
       "caf\xc3\xa9"},
      // A licence id is its handler's to refuse.
      {"GET", "/v1/licences/%ff", 0, "/v1/licences/{id}", "\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto matched = MatchRoute(c.method, c.path);
    if (c.status == 0) {
      // Has to stop the test on failure, since std::get on the wrong alternative throws.
      ASSERT_TRUE(std::holds_alternative<Route>(matched));
      EXPECT_EQ(std::get<Route>(matched).pattern, c.pattern);
      EXPECT_EQ(std::get<Route>(matched).param, c.param);
    } else {
      ASSERT_TRUE(std::holds_alternative<Refusal>(matched));
      EXPECT_EQ(std::get<Refusal>(matched).status, c.status);
    }
  }
  // What a 405 allows, and which routes need which scope.
  EXPECT_EQ(std::get<Refusal>(MatchRoute("PUT", "/v1/check")).allow, "POST");
  // A scope of 0 means that no token is asked for, so a change of these two rows would lock out
  // clients that send none.
  EXPECT_EQ(std::get<Route>(MatchRoute("GET", "/healthz")).scope, 0);
  EXPECT_EQ(std::get<Route>(MatchRoute("GET", "/v1/revocations")).scope, 0);
  EXPECT_EQ(std::get<Route>(MatchRoute("POST", "/v1/enroll")).scope,
            registry::kScopeEnroll);
  EXPECT_EQ(std::get<Route>(MatchRoute("POST", "/v1/licences/x/revoke")).scope,
            registry::kScopeLicence);
}

// Feeds ParseCodes one body after another and checks the count of entries or the status. The
// faults of shape give 400, the label with a leading space 422, and an absent or foreign type 415.
TEST(RoutesTest, BodiesGiveTheirCodesOrTheRefusalOfThem) {
  struct Case {
    // Null stands for a request without a Content-Type.
    const char* type;
    std::string body;
    bool enroll;
    int status;      // 0: parsed
    // Counts what is left after blank and comment lines: the first text body has four lines and
    // gives two entries.
    size_t entries;  // parsed: how many
  } cases[] = {
      {"application/json", R"({"label":"web-01","code":"abc"})", true, 0, 1},
      {"application/json; charset=utf-8",
       R"({"entries":[{"label":"a","code":"x"},{"label":"b","code":"y","replace":true}]})",
       true, 0, 2},
      {"Application/JSON", R"({"codes":["x","y","z"]})", false, 0, 3},
      {"application/json", R"({"code":"x"})", false, 0, 1},
      {"text/plain", "web-01 abc\n# comment\n\nweb 02 def\r\n", true, 0, 2},
      {"text/plain", "abc\ndef", false, 0, 2},
      {"text/plain", "", true, 0, 0},
      {nullptr, R"({"code":"x"})", false, 415, 0},
      {"application/x-www-form-urlencoded", "code=x", false, 415, 0},
      {"application/json", "{", true, 400, 0},
      {"application/json", "[]", true, 400, 0},
      {"application/json", R"({"label":"a"})", true, 400, 0},
      {"application/json", R"({"label":"a","code":7})", true, 400, 0},
      {"application/json", R"({"label":"a","code":"x","replace":"yes"})", true,
       400, 0},
      {"application/json", R"({"label":"a","code":"x","admin":true})", true,
       400, 0},
      {"application/json", R"({"entries":{}})", true, 400, 0},
      {"application/json", R"({"entries":[],"label":"a"})", true, 400, 0},
      {"application/json", R"({"label":" a","code":"x"})", true, 422, 0},
      {"application/json", std::string(100, '[') + std::string(100, ']'), false,
       400, 0},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters because the nested body is 200 long.
    SCOPED_TRACE(c.body.substr(0, 80));
    std::optional<std::string_view> type;
    // A string_view must not be built from a null pointer, so for a null the optional is left
    // empty.
    if (c.type) type = c.type;
    const auto parsed = ParseCodes(type, c.body, c.enroll);
    if (c.status == 0) {
      // The message is streamed only when the assertion fails, which is when the variant holds a
      // Refusal and std::get may read it.
      ASSERT_TRUE(std::holds_alternative<std::vector<CodeEntry>>(parsed))
          << std::get<Refusal>(parsed).message;
      EXPECT_EQ(std::get<std::vector<CodeEntry>>(parsed).size(), c.entries);
    } else {
      // The body of 100 brackets ends here too: NestsDeeperThan stops at its seventeenth, one more
      // than kMaxJsonDepth.
      ASSERT_TRUE(std::holds_alternative<Refusal>(parsed));
      EXPECT_EQ(std::get<Refusal>(parsed).status, c.status)
          << std::get<Refusal>(parsed).message;
    }
  }
}

// Five lines go in: a label of several words, a blank, a single word, a comment, and one with a
// leading space and a tab. The blank and the comment give no entry but still count as lines.
TEST(RoutesTest, TextLinesAreReadAsTheToolReadsThem) {
  const auto parsed =
      ParseCodes("text/plain", "rack 7 web abc\n\nnocode\n#x y\n x\tq\n", true);
  const auto& entries = std::get<std::vector<CodeEntry>>(parsed);
  // Asserted before the entries are indexed, so a wrong count can't lead to a read past the end.
  ASSERT_EQ(entries.size(), 3u);
  // The last word is the code and what stands before it is the label, spaces included.
  EXPECT_EQ(entries[0].label, "rack 7 web");
  EXPECT_EQ(entries[0].code, "abc");
  EXPECT_EQ(entries[0].line, 1u);
  EXPECT_FALSE(entries[0].refused);
  // A line of one word has no label: refused, as a result of its own.
  EXPECT_EQ(entries[1].line, 3u);
  ASSERT_TRUE(entries[1].refused);
  // The refused line keeps its text, so an answer can quote it.
  EXPECT_EQ(entries[1].text, "nocode");
  // The space in front is dropped and a tab separates as well as a space does.
  EXPECT_EQ(entries[2].label, "x");
  EXPECT_EQ(entries[2].code, "q");
}

// The limit is tested from both sides: one code over it refuses the body in either format, and
// exactly kMaxCodes are taken.
TEST(RoutesTest, TooManyCodesAreRefusedWhole) {
  std::string json = R"({"codes":[)";
  std::string text;
  // The <= makes kMaxCodes + 1 codes, 1001 in all.
  for (size_t i = 0; i <= kMaxCodes; ++i) {
    json += (i ? ",\"c\"" : "\"c\"");
    text += "c\n";
  }
  json += "]}";
  for (const auto& [type, body] :
       {std::pair{"application/json", json}, {"text/plain", text}}) {
    // The JSON list is refused by its size before an entry is read, the text body when its 1001st
    // line is reached.
    const auto parsed = ParseCodes(type, body, false);
    ASSERT_TRUE(std::holds_alternative<Refusal>(parsed)) << type;
    EXPECT_EQ(std::get<Refusal>(parsed).status, 413);
  }
  // One fewer is taken.
  text.erase(text.size() - 2);
  // The erase took off the last "c" and its newline, which leaves 1000 lines.
  EXPECT_TRUE(std::holds_alternative<std::vector<CodeEntry>>(
      ParseCodes("text/plain", text, false)));
}

TEST(RoutesTest, NestingIsMeasuredOutsideStrings) {
  // The brackets open to depths 1, 2 and 3, and a depth equal to the limit still passes.
  EXPECT_FALSE(NestsDeeperThan(R"({"a":[1,{"b":2}]})", 3));
  // The array around the 2 opens a fourth level.
  EXPECT_TRUE(NestsDeeperThan(R"({"a":[1,{"b":[2]}]})", 3));
  // Only the outer brace counts, as depth 1. The escaped quote does not end the string, so the
  // three brackets after it are still text.
  EXPECT_FALSE(NestsDeeperThan(R"({"a":"[[[[[[\"[[["})", 1));
}

// Covers one full request, then bodies with a single fault each: those of shape give 400 and those
// of the label 422.
TEST(RoutesTest, LicenceAsksAreReadStrictly) {
  const auto ok = ParseLicenceAsk(
      "application/json",
      R"({"label":"web-01","product":"Atlas","days":30,"features":{"seats":"5"},"match":"all"})");
  ASSERT_TRUE(std::holds_alternative<LicenceAsk>(ok));
  const LicenceAsk& ask = std::get<LicenceAsk>(ok);
  // The number 30 arrives as text, the form the command's option would have. An empty optional
  // would fail this comparison too.
  EXPECT_EQ(ask.days, "30");
  EXPECT_EQ(ask.features, std::vector<std::string>{"seats=5"});
  EXPECT_EQ(ask.match, "all");
  for (const char* body :
       {R"({"product":"Atlas","perpetual":true})",
        R"({"label":"a","product":"Atlas","days":"30"})",
        R"({"label":"a","product":"Atlas","days":1.5})",
        R"({"label":"a","product":"Atlas","features":{"seats":5}})",
        R"({"label":"a","product":"Atlas","perpetual":true,"owner":"x"})"}) {
    // In turn: no label, days as a string, days as a fraction, a feature that is a number, and an
    // unknown member.
    const auto refused = ParseLicenceAsk("application/json", body);
    ASSERT_TRUE(std::holds_alternative<Refusal>(refused)) << body;
    EXPECT_EQ(std::get<Refusal>(refused).status, 400) << body;
  }
  // A label the desk refuses, as enroll refuses it, before any store.
  for (const char* body :
       {R"({"label":"web\u0000","product":"Atlas","perpetual":true})",
        R"({"label":"a\u0007b","product":"Atlas","perpetual":true})",
        R"({"label":"","product":"Atlas","perpetual":true})",
        R"({"label":"\u202eweb","product":"Atlas","perpetual":true})"}) {
    // The labels hold a NUL, a control character, nothing at all, and a mark that reverses the
    // direction of text. Each is valid JSON, so the parser lets it through and it is the label
    // check that refuses it.
    const auto refused = ParseLicenceAsk("application/json", body);
    ASSERT_TRUE(std::holds_alternative<Refusal>(refused)) << body;
    EXPECT_EQ(std::get<Refusal>(refused).status, 422) << body;
    EXPECT_EQ(std::get<Refusal>(refused).code, "bad_label") << body;
  }
  // The type is judged before the body; otherwise "{}" would get 400 for its missing label.
  EXPECT_EQ(std::get<Refusal>(ParseLicenceAsk("text/plain", "{}")).status, 415);
}

// The header is believed only from a trusted peer, and then just the last address of its last
// line; whatever does not parse as an address falls back to the peer.
TEST(RoutesTest, ForwardedForCountsOnlyFromATrustedProxy) {
  const std::vector<std::string> trusted = {"127.0.0.1", "::1"};
  struct Case {
    const char* peer;
    std::vector<std::string_view> forwarded;  // each line, in order
    const char* client;
  } cases[] = {
      {"127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
      {"::1", {"2001:db8::7"}, "2001:db8::7"},
      {"127.0.0.1", {"::ffff:203.0.113.9"}, "::ffff:203.0.113.9"},
      // What the client itself put in front is not believed: the proxy
      // adds its address last, to the last line.
      {"127.0.0.1", {"10.9.9.9, 203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.1", {"10.9.9.9", "203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.1", {"203.0.113.9", "10.9.9.9, 198.51.100.2"}, "198.51.100.2"},
      {"127.0.0.1", {" 203.0.113.9 "}, "203.0.113.9"},
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {""}, "127.0.0.1"},
      // Not an address: the proxy's own, never an earlier one.
      {"127.0.0.1", {"203.0.113.9", "<script>"}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.9\x1b"}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.9, unknown"}, "127.0.0.1"},
      {"127.0.0.1", {"dead"}, "127.0.0.1"},
      {"127.0.0.1", {"1.2.3"}, "127.0.0.1"},
      {"127.0.0.1", {"1.2.3.4.5"}, "127.0.0.1"},
      {"127.0.0.1", {"999.1.1.1"}, "127.0.0.1"},
      {"127.0.0.1", {":::"}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.9:8080"}, "127.0.0.1"},
      {"127.0.0.1", {"fe80::1%eth0"}, "127.0.0.1"},
      {"198.51.100.4", {"203.0.113.9"}, "198.51.100.4"},
  };
  for (const Case& c : cases) {
    std::string lines;
    // The brackets show where each line ends, so that one line of two addresses can be told from
    // two lines of one.
    for (std::string_view line : c.forwarded)
      lines += "[" + std::string(line) + "]";
    EXPECT_EQ(ClientAddress(c.peer, c.forwarded, trusted), c.client)
        << c.peer << " " << lines;
  }
}

// Time is passed in as seconds, so the test moves the clock by changing a number and does not
// sleep.
TEST(RateLimitTest, ABurstThenTheRate) {
  Bucket bucket;
  // Burst of 4 at 2 a second.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Take(bucket, 100, 2, 4).allowed) << i;
  }
  const Taken refused = Take(bucket, 100, 2, 4);
  EXPECT_FALSE(refused.allowed);
  // At 2 a second the next token is half a second away, and the wait is given as a whole second.
  EXPECT_EQ(refused.retry_after, 1);
  EXPECT_EQ(refused.remaining, 0);
  // Half a second gives one back; a long pause no more than the burst.
  EXPECT_TRUE(Take(bucket, 100.5, 2, 4).allowed);
  // Half a second at 2 a second gave back one token, and the call above has just spent it.
  EXPECT_FALSE(Take(bucket, 100.5, 2, 4).allowed);
  // The pause of 899.5 seconds would refill far more than 4, but the bucket stops at its burst: 4
  // less the one taken is 3.
  EXPECT_EQ(Take(bucket, 1000, 2, 4).remaining, 3);
  // A slow rate says how long to wait.
  Bucket slow;
  EXPECT_TRUE(Take(slow, 10, 0.1, 1).allowed);
  // One token at 0.1 a second takes 10 seconds.
  EXPECT_EQ(Take(slow, 10, 0.1, 1).retry_after, 10);
}

// Five looks are more than the burst of 2, yet both takes after them pass, so Peek can't have
// spent anything.
TEST(RateLimitTest, PeekTakesNothing) {
  RateLimiter limiter(1, 2);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.Peek("a", 10).allowed) << i;
  EXPECT_TRUE(limiter.Take("a", 10).allowed);
  EXPECT_TRUE(limiter.Take("a", 10).allowed);
  const Taken spent = limiter.Peek("a", 10);
  EXPECT_FALSE(spent.allowed);
  EXPECT_EQ(spent.retry_after, 1);
  EXPECT_FALSE(limiter.Take("a", 10).allowed);
  // Each key has its own bucket: "b" is untouched though "a" is spent.
  EXPECT_TRUE(limiter.Peek("b", 10).allowed);
}

// Guesses let through at once are paid for afterwards, down to -burst.
TEST(RateLimitTest, ChargeRunsIntoDebtAndWaitsItOut) {
  // Five charges on a burst of 2 would reach -3, but the debt stops at -2. Getting from there to
  // one whole token takes 3 seconds at 1 a second.
  RateLimiter limiter(1, 2);
  for (int i = 0; i < 5; ++i) limiter.Charge("a", 10);
  const Taken owed = limiter.Peek("a", 10);
  EXPECT_FALSE(owed.allowed);
  EXPECT_EQ(owed.retry_after, 3);
  // After 2.5 seconds the balance is -2 + 2.5 = 0.5, still short of a token; at 13 it is exactly
  // 1.
  EXPECT_FALSE(limiter.Peek("a", 12.5).allowed);
  EXPECT_TRUE(limiter.Peek("a", 13).allowed);
}

// Besides the rule on plain HTTP, the table covers options that need each other: a certificate
// without its key is refused, and so are priorities without a certificate. A host name is refused
// where an address is wanted, even "localhost".
TEST(DaemonArgumentsTest, PlainHttpOnlyOnLoopbackUnlessSaid) {
  struct Case {
    std::vector<std::string_view> args;
    bool ok;
  } cases[] = {
      {{}, true},
      {{"--listen", "127.0.0.2:1"}, true},
      {{"--listen", "[::1]:8420"}, true},
      {{"--listen", "0.0.0.0:8420"}, false},
      {{"--listen", "10.0.0.1:8420"}, false},
      {{"--listen", "10.0.0.1:8420", "--insecure-listen"}, true},
      {{"--listen", "10.0.0.1:8420", "--tls-cert", "c", "--tls-key", "k"},
       true},
      {{"--tls-cert", "c"}, false},
      {{"--tls-cert", "c", "--tls-key", "k", "--tls-priorities", "NORMAL"},
       true},
      {{"--tls-priorities", "NORMAL"}, false},
      {{"--listen", "localhost:8420"}, false},
      {{"--threads", "0"}, false},
      {{"--threads", "8"}, true},
      {{"--rate-limit", "x"}, false},
      {{"--passphrase-file", "p"}, false},
      {{"serve"}, false},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (auto a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    auto parsed = ParseDaemonArguments(c.args);
    EXPECT_EQ(parsed.has_value(), c.ok)
        << (parsed ? "" : parsed.error().message);
  }
  // With no arguments the daemon listens on loopback alone, which is why the empty case above is
  // accepted without TLS.
  EXPECT_EQ(ParseDaemonArguments({}).value().listen,
            std::vector<std::string>{"127.0.0.1:8420"});
}

}  // namespace
}  // namespace tarn::registryd
