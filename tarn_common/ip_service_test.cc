/*
 * Checks which settings are accepted, the host and port they yield, the wording of refusals and
 * the URL built from a service. The table compares whole IpService values, and two further tests
 * look at the error text, because it quotes a setting that may hold control characters. RawUrl
 * gets its values directly, so its test does not rely on the parser.
 */
#include "tarn_common/ip_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/util/test_util.h"

namespace tarn {
namespace {

using testing::kHostile;
using testing::Printable;

TEST(ParseIpServiceTest, Forms) {
  struct Case {
    const char* setting;
    std::optional<IpService> service;  // nullopt: malformed
  };
  // The port range is tried on both sides of its limits: 1 and 65535 pass, 0 and 65536 fail.
  // "080080" has six digits, one more than the parser admits.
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
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.service);
    } else {
      // The streamed text is evaluated only if the expectation fails, which is when `parsed` holds
      // a value, so the dereference is valid.
      EXPECT_FALSE(parsed) << parsed->host << " port " << parsed->port;
    }
  }
}

TEST(ParseIpServiceTest, ErrorQuotesTheSetting) {
  // The "[" ends the hex escape, so this is four bytes: "a", ESC, "[" and "b".
  auto parsed = ParseIpService("a\x1b[b");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message.find("ip service \"a\\x1b[b\""), 0u)
      << parsed.error().message;
}

TEST(RawUrlTest, PortLeftOutOnlyWhenDefault) {
  EXPECT_EQ(RawUrl({"myexternalip.com", 80}), "http://myexternalip.com/raw");
  EXPECT_EQ(RawUrl({"127.0.0.1", 8080}), "http://127.0.0.1:8080/raw");
  EXPECT_EQ(RawUrl({"::1", 8080}), "http://[::1]:8080/raw");
  EXPECT_EQ(RawUrl({"::1", 80}), "http://[::1]/raw");
}

TEST(ParseIpServiceTest, OutsideTextIsEscaped) {
  // The leading "a" keeps the setting out of the bracket branch, however kHostile begins.
  auto parsed = ParseIpService(std::string("a") + kHostile);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(Printable(parsed.error().message)) << parsed.error().message;
}

}  // namespace
}  // namespace tarn
