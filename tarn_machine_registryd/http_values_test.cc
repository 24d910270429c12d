/*
 * Checks the server's plain value functions without opening a socket: the key a client address is
 * counted under, the parsing of a listen address, and the JSON body of an error. The first two run
 * over tables, and each failure prints the entry it came from.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn_machine_registryd/http_server.h"
#include "tests/util/test_util.h"

namespace tarn::http {
namespace {

// A client with an IPv6 /64 is one client, whichever of its addresses it
// comes from.
TEST(ClientKeyOfTest, IPv6CountsByItsSlash64) {
  // fd00::1 and fd00::9:8:7 share their first four groups, so one key; fd00:0:0:1::1 differs in
  // the fourth and gets its own. An IPv4-mapped address counts as the plain IPv4 one, and "-"
  // passes through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "127.0.0.1"},
      {"fd00::1", "fd00::/64"},
      {"fd00::9:8:7", "fd00::/64"},
      {"fd00:0:0:1::1", "fd00:0:0:1::/64"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"-", "-"},
  };
  for (const auto& [address, key] : cases) {
    EXPECT_EQ(ClientKeyOf(address), key) << address;
  }
}

TEST(ParseListenTest, AddressesAndPortsOnly) {
  struct Case {
    std::string text;
    bool ipv6;
    std::string address;
    uint16_t port;
  };
  // Ports 0 and 65535 are the two ends of the range; an IPv6 address loses its brackets in the
  // result.
  const std::vector<Case> good = {
      {"127.0.0.1:8420", false, "127.0.0.1", 8420},
      {"0.0.0.0:0", false, "0.0.0.0", 0},
      {"[::1]:8420", true, "::1", 8420},
      {"[::]:65535", true, "::", 65535},
  };
  for (const Case& c : good) {
    const auto parsed = ParseListen(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->ipv6, c.ipv6) << c.text;
    EXPECT_EQ(parsed->address, c.address) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
  // 65536 is one past the range, while 000080 has a value within it and is refused for its form.
  // Host names are refused, bracketed or not, as is IPv6 without both brackets and colon.
  const std::vector<std::string> bad = {
      "127.0.0.1",        "127.0.0.1:",    "127.0.0.1:65536",  "127.0.0.1:-1",
      "127.0.0.1:+80",    "127.0.0.1:80x", "127.0.0.1:000080", "localhost:8420",
      "[localhost]:8420", "::1:8420",      "[::1]8420",        "[::1]",
      "1.2.3:80",         ":8420",
  };
  for (const std::string& text : bad) {
    const auto parsed = ParseListen(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().message.find(text), std::string::npos)
        << parsed.error().message;
  }
}

TEST(ErrorResponseTest, EscapesTheMessage) {
  // The quotes, backslash, newline and control byte must each be escaped, or the parse below fails
  // or yields another message.
  const Response response =
      ErrorResponse(400, "bad_request", "label \"a\\b\"\n\x01 is bad");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.content_type, "application/json");
  const nlohmann::json json = nlohmann::json::parse(response.body);
  EXPECT_EQ(json["error"]["code"], "bad_request");
  EXPECT_EQ(json["error"]["message"], "label \"a\\b\"\n\x01 is bad");
  EXPECT_TRUE(testing::Printable(response.body)) << response.body;
}

}  // namespace
}  // namespace tarn::http
