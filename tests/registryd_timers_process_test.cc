// tarn_machine_registryd's timers and its cap per client, held to account
// by clients that send slowly, crowd in from one address, frame a request
// two ways or leave it unfinished: the real daemon on loopback, in a
// network namespace this binary makes for itself, over either store.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/registryd_fixture.h"
#include "tests/util/child_process.h"
#include "tests/util/test_util.h"

namespace tarn::testing {
namespace {

class RegistrydTimersTest : public RegistrydTest {
 protected:
  // One of registryd_timers_clients.py's clients, and what it printed.
  Json Client(std::vector<std::string> args) {
    return PythonClient("registryd_timers_clients.py", std::move(args));
  }
};

TEST_P(RegistrydTimersTest, SlowHeadsAreCutAtTheDeadline) {
  auto daemon = Start({"--request-timeout", "3"});
  const std::string port = std::to_string(daemon->port());
  // A byte a second: libmicrohttpd's idle timeout never comes.
  for (const std::string what : {"line", "headers", "kept"}) {
    SCOPED_TRACE(what);
    Json cut = Client({"dribble", port, what, "1"});
    EXPECT_EQ(cut["status"], 408) << cut;
    EXPECT_TRUE(cut["closed"].get<bool>()) << cut;
    EXPECT_GT(cut["seconds"].get<double>(), 2.5) << cut;
    EXPECT_LT(cut["seconds"].get<double>(), 4.5) << cut;
  }
}

TEST_P(RegistrydTimersTest, ACrowdFromOneAddressLeavesAnotherServed) {
  // A second, or what a sanitized daemon makes of one.
  const double kSecond = std::getenv("ASAN_OPTIONS") != nullptr ? 4.0 : 1.0;
  // The daemon's descriptors are its parent's hard limit.
  rlimit files{16384, 16384};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  struct Case {
    std::vector<std::string> flags;
    int crowd;
    int held;  // by the daemon until the deadline; the rest closed at once
  };
  const Case cases[] = {
      // More than the daemon's 4000 at once, as the cap stops them.
      {{}, 4100, 256},
      // Thousands held, each one cut at the deadline.
      {{"--max-connections-per-client", "4000"}, 3500, 3500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crowd);
    std::vector<std::string> flags = {"--request-timeout", "3"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    auto daemon = Start(flags);
    // Headers a byte every 2 s, for 6 s; 127.0.0.2 asks four times a
    // second meanwhile.
    Json seen = Client({"crowd", std::to_string(daemon->port()),
                        std::to_string(c.crowd), "2", "6"});
    // Every one of its requests answered, and at once.
    EXPECT_EQ(seen["other"].size(), 1u) << seen;
    EXPECT_GE(seen["other"].value("200", 0), 5) << seen;
    EXPECT_LT(seen["other_worst"].get<double>(), kSecond) << seen;
    EXPECT_EQ(seen["cut"], c.held) << seen;
    EXPECT_EQ(seen["closed_at_once"], c.crowd - c.held) << seen;
  }
}

TEST_P(RegistrydTimersTest, ConnectionsPastTheCapAreClosedAtOnce) {
  auto daemon = Start({"--max-connections-per-client", "20"});
  Json seen = Client({"cap", std::to_string(daemon->port()), "30"});
  EXPECT_EQ(seen["closed_at_once"], 10) << seen;
  EXPECT_EQ(seen["other"], 200) << seen;
  EXPECT_EQ(seen["same"], 0) << seen;
  // One gone, another from the same address is let in.
  EXPECT_EQ(seen["same_after_one_went"], 200) << seen;
}

std::string Hex(std::string_view bytes) {
  std::string hex;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex += utils::kHexDigits[b >> 4];
    hex += utils::kHexDigits[b & 0xf];
  }
  return hex;
}

TEST_P(RegistrydTimersTest, HeadsFramedTwoWaysAreRefusedAndClosed) {
  const std::string reader = Token("reader", "read");
  auto daemon = Start();
  const std::string port = std::to_string(daemon->port());
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const std::string host = "Host: x\r\n";
  const Case cases[] = {
      // The rest would be read as a second request.
      {"two Content-Lengths",
       "POST /v1/check HTTP/1.1\r\n" + host +
           "Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}"
           "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"Content-Length and Transfer-Encoding",
       "POST /v1/check HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"a space before a colon",
       "GET /healthz HTTP/1.1\r\n" + host + "X-A : b\r\n\r\n", 400},
      {"a bare CR in the target", "GET /heal\rthz HTTP/1.1\r\n" + host + "\r\n",
       400},
      {"a control byte in the method",
       "G\x01T /healthz HTTP/1.1\r\n" + host + "\r\n", 400},
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
      {"two Authorizations",
       "GET /v1/duplicates HTTP/1.1\r\n" + host + "Authorization: Bearer " +
           reader + "\r\nAuthorization: Bearer " + reader + "\r\n\r\n",
       400},
      // At once, not after waiting for a body it cannot read.
      {"an unknown transfer coding",
       "POST /v1/check HTTP/1.1\r\n" + host +
           "Transfer-Encoding: gzip\r\n\r\nabc",
       501},
      {"the scheme in lowercase",
       "GET /v1/duplicates HTTP/1.1\r\n" + host + "Authorization: bearer " +
           reader + "\r\nConnection: close\r\n\r\n",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json seen = Client({"raw", port, Hex(c.head)});
    EXPECT_EQ(seen["status"], c.status) << seen;
    EXPECT_EQ(seen["answers"], 1) << seen;
    EXPECT_TRUE(seen["closed"].get<bool>()) << seen;
  }
}

// The counts in the lines that say `words`, and how many lines.
std::pair<long, int> CountedLines(const std::string& log,
                                  const std::string& words) {
  long total = 0;
  int lines = 0;
  for (size_t at = log.find(words); at != std::string::npos;
       at = log.find(words, at + 1)) {
    ++lines;
    const size_t open = log.find(" (", at);
    const size_t end = log.find('\n', at);
    if (open < end) total += std::atol(log.c_str() + open + 2);
  }
  return {total, lines};
}

TEST_P(RegistrydTimersTest, RequestsCutShortAreCountedNotEachLogged) {
  // A token that may check, and a rate that takes them all: a head refused
  // is answered before its body, and so never cut short.
  const std::string checker = Token("checker", "check");
  auto daemon = Start({"--rate-limit", "100000"});
  Json sent =
      Client({"abort", std::to_string(daemon->port()), "2000", checker});
  EXPECT_EQ(sent["sent"], 2000) << sent;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto [total, lines] =
      CountedLines(daemon->log(), "with incomplete request");
  // libmicrohttpd says nothing of one whose end it reads with the rest.
  EXPECT_GT(total, 100) << daemon->log();
  EXPECT_LE(total, 2000) << daemon->log();
  EXPECT_LT(lines, 10) << daemon->log();
}

TARN_BOTH_STORES(RegistrydTimersTest);

}  // namespace
}  // namespace tarn::testing
