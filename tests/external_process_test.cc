// The external element as the tool gets it from a stand-in service
// (tests/http_fixture.py) on 127.0.0.1:8080 inside the case's namespace,
// directly or through a real proxy (tinyproxy) on 127.0.0.1:3128.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/sandbox.h"
#include "tests/util/test_util.h"

namespace tarn::testing {
namespace {

constexpr char kAddress[] = "203.0.113.7";
constexpr char kRecordStart[] = " [error [get external ip: ";

// Starts the fixture in `mode` and waits until it listens. The bomb mode
// compresses 50 MiB first, hence the generous wait.
std::string Fixture(const std::string& mode) {
  return "python3 \"$TESTS/http_fixture.py\" --port 8080 --mode " + mode +
         " --ready \"$T/ready\" --log \"$T/requests.log\""
         " >\"$T/fixture.log\" 2>&1 &\n"
         "wait_for_file \"$T/ready\" 60\n";
}

// Starts tinyproxy on 127.0.0.1:3128, logging to $T/tinyproxy.log.
constexpr char kTinyproxy[] =
    "printf 'Port 3128\\nListen 127.0.0.1\\nLogFile \"%s\"\\nLogLevel Info\\n'"
    " \"$T/tinyproxy.log\" >\"$T/tp.conf\"\n"
    "tinyproxy -d -c \"$T/tp.conf\" >\"$T/tinyproxy.out\" 2>&1 &\n"
    "wait_for_port 3128\n";

// The fourth element of the printed code: what follows the third "^".
std::optional<std::string> ExternalElement(const Outcome& run) {
  auto printed = CodeOf(run.out);
  if (!printed) return std::nullopt;
  auto code = Open(*printed);
  if (!code) return std::nullopt;
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    at = code->find('^', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  return code->substr(at);
}

// Standard error holds one "get external ip:" record and nothing else,
// ending in `end`.
void ExpectOneRecordEndingIn(const std::string& err, const std::string& end) {
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(kRecordStart), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(end + "\n")) << err << "should end in " << end;
}

size_t CountRequests(const std::string& log) {
  size_t count = 0;
  for (size_t at = 0; (at = log.find("GET ", at)) != std::string::npos; ++at) {
    if (at == 0 || log[at - 1] == '\n') ++count;
  }
  return count;
}

struct Case {
  const char* mode;
  std::vector<std::string> env;
  std::string element;
  // The end of the one error record; nullopt: standard error stays empty.
  std::optional<std::string> record_end;
  // Requests the fixture must have seen; 0: not checked.
  size_t requests = 0;
};

void Check(const Case& c, const std::string& extra_setup = "") {
  SCOPED_TRACE(std::string("mode ") + c.mode);
  Host host;
  host.setup = Fixture(c.mode) + extra_setup;
  host.env = c.env;
  Outcome run = RunTool(host);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ExternalElement(run), c.element)
      << run.out << run.err << run.setup_log;
  if (c.record_end) {
    ExpectOneRecordEndingIn(run.err, *c.record_end);
  } else {
    EXPECT_EQ(run.err, "");
  }
  if (c.requests != 0) {
    EXPECT_EQ(CountRequests(ReadScratch(run, "requests.log")), c.requests);
  }
}

TEST(ExternalAddressTest, BodyAsTheServiceSentIt) {
  const std::string address = kAddress;
  const std::vector<Case> cases = {
      {"plain", {}, address, std::nullopt, 1},
      {"lf", {}, address + "\n", std::nullopt},
      {"404",
       {},
       "<html><body><h1>404 Not Found</h1></body></html>\n",
       std::nullopt},
      {"gzip", {}, address + "\n", std::nullopt},
      {"deflate", {}, address, std::nullopt},  // not ours to undo
      {"chunked", {}, address, std::nullopt},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ExternalAddressTest, SendsOnlyHostUserAgentAndAcceptEncoding) {
  struct HeaderCase {
    const char* what;
    std::vector<std::string> env;
    const char* request_line;
  };
  // The fixture itself stands in for a plain-HTTP proxy, so that it logs
  // the request as the tool sent it, before any proxy rewrote it.
  for (const HeaderCase& c :
       {HeaderCase{"direct", {}, "GET /raw HTTP/1\\.1\n"},
        HeaderCase{"through a proxy",
                   {"HTTP_PROXY=http://127.0.0.1:8080"},
                   "GET http://127\\.0\\.0\\.1:8080/raw HTTP/1\\.1\n"}}) {
    SCOPED_TRACE(c.what);
    Host host;
    host.setup = Fixture("plain");
    host.env = c.env;
    Outcome run = RunTool(host);
    EXPECT_EQ(ExternalElement(run), kAddress) << run.err;
    std::string log = ReadScratch(run, "requests.log");
    EXPECT_TRUE(std::regex_match(
        log, std::regex(std::string(c.request_line) +
                        "Host: 127\\.0\\.0\\.1:8080\n"
                        "User-Agent: tarn_machine_id/[0-9][0-9.]*\n"
                        "Accept-Encoding: gzip\n\n")))
        << log;
  }
}

TEST(ExternalAddressTest, RedirectsAndBounds) {
  const std::vector<Case> cases = {
      {"redirect9", {}, kAddress, std::nullopt, 10},
      {"redirect10",
       {},
       "",
       "Get \"http://127.0.0.1:8080/hop/10\": stopped after 10 redirects]]",
       10},
      {"redirect-file",
       {},
       "",
       "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"]]",
       1},
      // Unreadable bodies: empty, and no record.
      {"big", {}, "", std::nullopt},
      {"bomb", {}, "", std::nullopt},
      // Oversized headers: no answer had.
      {"huge-headers", {}, "", "response headers over 65536 bytes]]"},
      {"endless-header", {}, "", "response headers over 65536 bytes]]"},
      // A redirect's body is not read: the next hop answers at once.
      {"redirect-endless-body", {}, kAddress, std::nullopt, 2},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ExternalAddressTest, MalformedServiceSettingIsAFailedRequest) {
  for (const char* setting :
       {"127.0.0.1:8080/raw", "127.0.0.1:99999", "me@127.0.0.1:8080"}) {
    SCOPED_TRACE(setting);
    Host host;
    host.setup = Fixture("plain");
    host.env = {std::string("TARN_MACHINE_ID_IP_SERVICE=") + setting};
    Outcome run = RunTool(host);
    EXPECT_EQ(ExternalElement(run), "") << run.out;
    ExpectOneRecordEndingIn(run.err, "]]");
    EXPECT_NE(run.err.find(std::string("TARN_MACHINE_ID_IP_SERVICE: ip "
                                       "service \"") +
                           setting + "\""),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadScratch(run, "requests.log"), "") << "nothing was sent";
  }
}

// Each waits out the 60 s exchange limit: running out of time fails the
// request, also when the headers came and only the body stalls.
TEST(ExternalAddressTest, ExchangeTimeLimitFailsTheRequest) {
  struct TimeoutCase {
    const char* mode;
    size_t requests;
  };
  for (const TimeoutCase& c : {TimeoutCase{"silent", 1}, {"stall", 1}}) {
    SCOPED_TRACE(c.mode);
    Host host;
    host.setup = Fixture(c.mode);
    Outcome run = RunTool(host);
    EXPECT_EQ(ExternalElement(run), "") << run.out;
    ExpectOneRecordEndingIn(run.err, "]]");
    EXPECT_NE(run.err.find("timed out"), std::string::npos) << run.err;
    EXPECT_EQ(CountRequests(ReadScratch(run, "requests.log")), c.requests);
  }
}

TEST(ExternalAddressTest, ProxyFromTheEnvironment) {
  const std::string proxy = "http://127.0.0.1:3128";
  const std::vector<Case> cases = {
      {"via", {"HTTP_PROXY=" + proxy}, "via", std::nullopt},
      {"via", {"http_proxy=127.0.0.1:3128"}, "via", std::nullopt},
      {"via",
       {"HTTP_PROXY=http://alice:S3cret@127.0.0.1:3128"},
       "via",
       std::nullopt},
      {"via",
       {"HTTP_PROXY=" + proxy, "NO_PROXY=127.0.0.1"},
       "direct",
       std::nullopt},
      {"via",
       {"ALL_PROXY=" + proxy, "all_proxy=" + proxy},
       "direct",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.front());
    Host host;
    host.setup = Fixture(c.mode) + kTinyproxy;
    host.env = c.env;
    Outcome run = RunTool(host);
    EXPECT_EQ(run.err, "");
    auto element = ExternalElement(run);
    ASSERT_TRUE(element) << run.out << run.setup_log;
    std::string log = ReadScratch(run, "tinyproxy.log");
    if (c.element == "via") {
      // tinyproxy says "Via: 1.1 <host name> (tinyproxy/<version>)".
      EXPECT_TRUE(element->starts_with("via:1.1 ") &&
                  element->find("tinyproxy") != std::string::npos)
          << *element;
      EXPECT_NE(log.find("127.0.0.1:8080"), std::string::npos) << log;
    } else {
      EXPECT_EQ(*element, c.element);
      EXPECT_EQ(log.find("127.0.0.1:8080"), std::string::npos) << log;
    }
  }
}

TEST(ExternalAddressTest, CgiEnvironmentRefusesTheHttpProxy) {
  Host host;
  host.setup = Fixture("via") + kTinyproxy;
  host.env = {"REQUEST_METHOD=GET", "HTTP_PROXY=http://127.0.0.1:3128"};
  Outcome run = RunTool(host);
  EXPECT_EQ(ExternalElement(run), "") << run.out;
  ExpectOneRecordEndingIn(run.err, "(REQUEST_METHOD is set)]]");
  EXPECT_EQ(ReadScratch(run, "requests.log"), "") << "nothing was sent";
}

TEST(ExternalAddressTest, ProxyIsChosenForEveryHop) {
  // /raw goes through the proxy, its redirect to localhost around it.
  Host host;
  host.setup = Fixture("redirect-localhost") + kTinyproxy;
  host.env = {"HTTP_PROXY=http://127.0.0.1:3128", "NO_PROXY=localhost"};
  Outcome run = RunTool(host);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ExternalElement(run), "direct") << run.out << run.setup_log;
  std::string log = ReadScratch(run, "requests.log");
  std::smatch first_request;
  ASSERT_TRUE(std::regex_search(log, first_request,
                                std::regex("GET /raw [\\s\\S]*?\n\n")))
      << log;
  EXPECT_NE(first_request.str().find("\nVia: "), std::string::npos) << log;
  EXPECT_EQ(CountRequests(log), 2u) << log;
}

// Standard error is one record: printable ASCII, one line feed at its end.
void ExpectOnePrintableRecord(const std::string& err) {
  ASSERT_TRUE(err.ends_with("]]\n")) << err;
  EXPECT_TRUE(Printable(std::string_view(err).substr(0, err.size() - 1)))
      << ::testing::PrintToString(err);
}

TEST(ExternalAddressTest, OutsideTextIsEscapedInTheRecord) {
  const std::string hostile = kHostile;
  struct HostileCase {
    const char* what;
    const char* mode;
    std::vector<std::string> env;
  };
  const std::vector<HostileCase> cases = {
      {"unparsable Location", "redirect-hostile", {}},
      {"Location whose host libcurl names", "redirect-hostile-host", {}},
      {"service setting",
       "plain",
       {"TARN_MACHINE_ID_IP_SERVICE=127.0.0.1" + hostile}},
      {"proxy setting", "plain", {"HTTP_PROXY=http://proxy" + hostile}},
      {"proxy scheme", "plain", {"HTTP_PROXY=" + hostile + "://proxy"}},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    Host host;
    host.setup = Fixture(c.mode);
    host.env = c.env;
    Outcome run = RunTool(host);
    EXPECT_EQ(ExternalElement(run), "") << run.out;
    ExpectOnePrintableRecord(run.err);
  }
}

TEST(ExternalAddressTest, ProxyCredentialsNeverReachTheRecord) {
  struct ProxyCase {
    const char* mode;
    std::string variable;
    size_t requests;
  };
  const std::vector<ProxyCase> cases = {
      {"via", "HTTP_PROXY=ftp://alice:S3cret@127.0.0.1:3128", 0},
      {"via", "HTTP_PROXY=http://alice:S3cret@[127.0.0.1:3128", 0},
      {"via", "http_proxy=alice:S3cret@127.0.0.1:99999", 0},
      // libcurl would leave these proxies out and go direct.
      {"via", "HTTP_PROXY=http://alice:S3cret%0d%0a@127.0.0.1:3128", 0},
      {"via", "HTTP_PROXY=http://alice:S3cret%00@127.0.0.1:3128", 0},
      // The second hop's proxy.
      {"redirect-https", "HTTPS_PROXY=socks9://alice:S3cret@127.0.0.1:3128", 1},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.variable);
    Host host;
    host.setup = Fixture(c.mode) + kTinyproxy;
    host.env = {c.variable};
    Outcome run = RunTool(host);
    EXPECT_EQ(ExternalElement(run), "") << run.out << run.err;
    ExpectOneRecordEndingIn(run.err, "]]");
    EXPECT_NE(run.err.find("(credentials were given)"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("S3cret"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("alice"), std::string::npos) << run.err;
    EXPECT_EQ(CountRequests(ReadScratch(run, "requests.log")), c.requests);
    EXPECT_EQ(ReadScratch(run, "tinyproxy.log").find("127.0.0.1:8080"),
              std::string::npos)
        << "nothing went through the proxy";
  }
}

// A name server inside the namespace that takes every query and never
// answers, behind a resolv.conf that would wait for it 150 s.
constexpr char kSilentNameServer[] =
    "printf 'nameserver 127.0.0.1\\noptions timeout:30 attempts:5\\n'"
    " >\"$T/resolv.conf\"\n"
    "mount --bind \"$T/resolv.conf\" /etc/resolv.conf\n"
    "python3 -c 'import socket, sys, time\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.bind((\"127.0.0.1\", 53))\n"
    "open(sys.argv[1], \"w\").close()\n"
    "time.sleep(3600)' \"$T/dns-ready\" &\n"
    "wait_for_file \"$T/dns-ready\"\n";

TEST(ExternalAddressTest, HangingNameLookupEndsAtTheConnectLimit) {
  Host host;
  host.setup = kSilentNameServer;
  host.env = {"TARN_MACHINE_ID_IP_SERVICE=ip-service.test:8080"};
  host.timeout_seconds = 100;
  const auto start = std::chrono::steady_clock::now();
  Outcome run = RunTool(host);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 0) << run.err << run.setup_log;
  EXPECT_EQ(ExternalElement(run), "") << run.out;
  ExpectOneRecordEndingIn(run.err, "]]");
  EXPECT_NE(run.err.find("timed out"), std::string::npos) << run.err;
  // 30 s to connect, name lookup included, and a margin for a busy host.
  EXPECT_LT(took, std::chrono::seconds(30 + 15));
}

}  // namespace
}  // namespace tarn::testing
