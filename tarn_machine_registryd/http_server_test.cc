/*
 * Drives real servers over loopback sockets and judges them by what a client receives. All tests
 * but one use a fixture whose handler echoes the request as JSON, so that one round trip shows
 * both what the server parsed and what it sent. Requests are mostly written out as raw text, which
 * lets a test send half a body or a false length. `calls_` tells whether a request reached the
 * handler and `entered_` that one is inside it; both are atomic because the handler runs on the
 * server's threads. A last request to "/after" shows that the server still serves.
 */
#include "tarn_machine_registryd/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarn_machine_registryd/access_log.h"
#include "tarn_machine_registryd/http_test_client.h"
#include "tarn_machine_registryd/metrics.h"
#include "tests/util/child_process.h"
#include "tests/util/test_util.h"
#include "utils/base/scoped.h"

namespace tarn::http {
namespace {

using namespace std::chrono_literals;
using namespace client;
using Clock = std::chrono::steady_clock;

// --- a server with a small handler ---

// Echoes what it was given; "/sleep?MS" sleeps MS milliseconds first;
// "/throw" throws.
class HttpServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so tests do not collide; the one it chose is read
  // back into `port_`. A `log` or `metrics` passed in must outlive `server_`.
  void Start(ServerOptions options = {}, AccessLog* log = nullptr,
             Metrics* metrics = nullptr) {
    if (options.listen.empty()) options.listen = {"127.0.0.1:0"};
    auto started = Server::Start(
        std::move(options), [this](const Request& r) { return Handle(r); }, log,
        metrics);
    ASSERT_TRUE(started) << started.error().message;
    server_ = std::move(*started);
    port_ = server_->Ports().at(0);
  }

  // Counts the call before anything else, so a request whose handling throws counts too, and an
  // unchanged `calls_` proves that a request was refused earlier.
  Response Handle(const Request& request) {
    ++calls_;
    if (request.path == "/throw") throw std::runtime_error("secret detail");
    if (request.path.starts_with("/bad-")) {
      Response bad;
      // 42 is not a three-digit HTTP status, and the line break in the header value below would
      // start a second header. Neither answer can go out as given.
      if (request.path == "/bad-status") bad.status = 42;
      if (request.path == "/bad-header") {
        bad.headers = {{"X-A", "1\r\nSet-Cookie: secret"}};
      }
      return bad;
    }
    if (request.path == "/sleep") {
      // Set before the sleep, so that a test which waits for it knows the request is in flight
      // with its whole sleep still to come.
      entered_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(
          request.query.empty() ? 1000 : std::stoi(request.query)));
    }
    nlohmann::json echo = {
        {"method", request.method},
        {"path", request.path},
        {"query", request.query},
        {"body_length", request.body.size()},
        {"body", request.body},
        {"remote", request.remote},
        {"id", request.request_id},
        {"custom", std::string(request.Header("x-custom").value_or("-"))},
        {"headers", request.headers.size()},
    };
    Response response;
    response.body = echo.dump();
    response.headers = {{"X-Extra", "yes"}};
    response.route = "/echo/{x}";
    // The space and the line end are there for the access log, which has to escape them to keep
    // its fields and lines apart.
    response.token_name = "fleet bot\n";
    return response;
  }

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::atomic<int> calls_{0};
  // Never set back; each test has a fixture of its own, so it marks the first "/sleep" of that
  // test.
  std::atomic<bool> entered_{false};
};

TEST_F(HttpServerTest, AnswersGetAndPostAsSent) {
  Start();
  const Received get =
      RoundTrip(port_,
                "GET /v1/things/a%2Fb?x=1&y=%41 HTTP/1.1\r\nHost: x\r\n"
                "X-Custom: Hi There\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers.at("x-extra"), "yes");
  EXPECT_EQ(get.headers.at("content-type"), "application/json");
  nlohmann::json json = Json(get);
  EXPECT_EQ(json["method"], "GET");
  EXPECT_EQ(json["path"], "/v1/things/a%2Fb");
  EXPECT_EQ(json["query"], "x=1&y=%41");
  EXPECT_EQ(json["custom"], "Hi There");
  // Host, X-Custom and Connection.
  EXPECT_EQ(json["headers"], 3);
  EXPECT_EQ(json["remote"], "127.0.0.1");
  // The handler and the client see the same id, so an answer can be matched with its line in the
  // log.
  EXPECT_EQ(json["id"], get.headers.at("x-request-id"));

  const Received post = RoundTrip(port_, Post("/v1/check", "hello"));
  EXPECT_EQ(post.status, 200);
  json = Json(post);
  EXPECT_EQ(json["method"], "POST");
  EXPECT_EQ(json["path"], "/v1/check");
  EXPECT_EQ(json["query"], "");
  EXPECT_EQ(json["body"], "hello");
}

TEST_F(HttpServerTest, TakesAChunkedBodyWhole) {
  Start();
  // Chunks of 5, 1 and 6 bytes make the 12 of "hello world!". The middle one is a lone space,
  // which would be missed if a chunk were trimmed or dropped.
  const Received reply =
      RoundTrip(port_,
                "POST /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                "Transfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\n1\r\n \r\n6\r\nworld!\r\n0\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json(reply)["body"], "hello world!");
}

TEST_F(HttpServerTest, BodyOverTheLimitIs413AndNeverHandled) {
  ServerOptions options;
  options.max_body = 1024;
  Start(options);
  // Exactly the limit passes, declared or streamed.
  EXPECT_EQ(RoundTrip(port_, Post("/p", std::string(1024, 'a'))).status, 200);
  // Chunk sizes are in hex: 0x200 is 512, so two chunks make exactly the limit of 1024 and one
  // more byte goes over it.
  const std::string chunk = "200\r\n" + std::string(512, 'b') + "\r\n";
  const std::string chunked_head =
      "POST /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(RoundTrip(port_, chunked_head + chunk + chunk + "0\r\n\r\n").status,
            200);
  // The two bodies at the limit. The same count further down shows that none of the three refused
  // requests was handled.
  EXPECT_EQ(calls_, 2);

  // Declared: answered with nothing of the body sent, so the server did not
  // wait for it.
  const auto start = Clock::now();
  ExpectError(RoundTrip(port_,
                        "POST /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                        "Content-Length: 1025\r\n\r\n"),
              413, "body_too_large");
  // Well under the default idle timeout of 10 s and deadline of 30 s, so neither of them can have
  // ended the wait.
  EXPECT_LT(Clock::now() - start, 2s);
  // One past what a number holds libmicrohttpd answers itself.
  EXPECT_EQ(RoundTrip(port_,
                      "POST /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      "Content-Length: 99999999999999999999999\r\n\r\n")
                .status,
            413);
  // Streamed: found out only as it arrives.
  ExpectError(
      RoundTrip(port_, chunked_head + chunk + chunk + "1\r\nc\r\n0\r\n\r\n"),
      413, "body_too_large");
  EXPECT_EQ(calls_, 2);
  // And the server goes on.
  EXPECT_EQ(RoundTrip(port_, Get("/after")).status, 200);
}

// Shows that the deadline runs from the start of the request and is not put off by bytes that keep
// arriving.
TEST_F(HttpServerTest, SlowBodyIsCutAtTheDeadline) {
  ServerOptions options;
  options.request_deadline_seconds = 2;
  Start(options);
  utils::ScopedFd fd = Connect(port_);
  ASSERT_TRUE(fd);
  // Taken before the first byte is sent, so the time measured cannot come out shorter than the
  // server's own 2 s.
  const auto start = Clock::now();
  Send(fd.get(),
       "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n");
  // A byte every half second keeps the idle timeout away; the whole body
  // would take 10 s.
  std::string raw;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(500ms);
    // A failed send means the server has already closed the connection; what was read before it is
    // still judged below.
    if (::send(fd.get(), "x", 1, MSG_NOSIGNAL) != 1) break;
    // One millisecond, so that each round only looks whether an answer has come and does not hold
    // up the next byte.
    timeval none{0, 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    char buffer[1024];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) raw.append(buffer, static_cast<size_t>(n));
    // The body of an error ends in "}}", so seeing it means the answer is whole. Zero bytes mean
    // the connection was closed; a timeout gives -1 and the loop goes on.
    if (n == 0 || raw.find("}}") != std::string::npos) break;
  }
  const auto took = Clock::now() - start;
  ExpectError(ParseReply(raw), 408, "request_timeout");
  EXPECT_GE(took, 2s);
  // Leaves 2 s for a slow machine and is still far from the 10 s the whole body would take.
  EXPECT_LT(took, 4s);
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(RoundTrip(port_, Get("/after")).status, 200);
}

TEST_F(HttpServerTest, HeadersOverTheMemoryLimitAreRefused) {
  ServerOptions options;
  // Under libmicrohttpd's own default of 32 KiB, so that it is this limit
  // that refuses.
  options.connection_memory = 16 * 1024;
  Start(options);
  const Received reply = RoundTrip(
      port_, "GET /big HTTP/1.1\r\nHost: x\r\nX-Big: " +
                 std::string(20 * 1024, 'h') + "\r\nConnection: close\r\n\r\n");
  // Any 4xx will do: what matters is that the client is told the fault is its own and the handler
  // is not called.
  EXPECT_GE(reply.status, 400);
  EXPECT_LT(reply.status, 500);
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(RoundTrip(port_, Get("/after")).status, 200);
}

// Six idle connections compete for four places, and the idle timeout of 1 s is what frees them
// again.
TEST_F(HttpServerTest, ConnectionLimitHoldsAndClientsRecover) {
  ServerOptions options;
  options.threads = 1;
  options.connection_limit = 4;
  options.idle_timeout_seconds = 1;
  Start(options);
  std::vector<utils::ScopedFd> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(Connect(port_));
  std::this_thread::sleep_for(200ms);  // accepted, as far as they will be

  // While the idle ones hold every place, a request is either refused or
  // waits for them to time out; it is never served at once.
  const auto start = Clock::now();
  const Received held = RoundTrip(port_, Get("/held"));
  const auto took = Clock::now() - start;
  // Status 0 stands for a connection that ended without an answer, which is one of the two
  // outcomes allowed.
  if (held.status != 0) {
    EXPECT_EQ(held.status, 200);
    // The idle connections were opened about 200 ms before `start`, so some 800 ms of their 1 s
    // are left; 700 ms allows for some jitter.
    EXPECT_GE(took, 700ms);
  }
  EXPECT_LT(took, 4s);
  idle.clear();
  // Gives the server time to notice that the idle clients have hung up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(RoundTrip(port_, Get("/after")).status, 200);
}

// The request sleeps 1 s and the grace is 5 s, so Drain has to wait for it and return true.
TEST_F(HttpServerTest, DrainLetsTheRequestInFlightFinishAndRefusesNewOnes) {
  Start();
  auto slow = std::async(std::launch::async,
                         [&] { return RoundTrip(port_, Get("/sleep?1000")); });
  while (!entered_) std::this_thread::sleep_for(5ms);
  auto drained =
      std::async(std::launch::async, [&] { return server_->Drain(5s); });
  // Long enough for Drain to shut the listener, short enough that the request still has most of
  // its second to run. The connection attempt therefore falls within the drain.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(Connect(port_)) << "a new connection was taken while draining";
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(slow.get().status, 200);
}

TEST_F(HttpServerTest, DrainPastItsGraceSaysSo) {
  Start();
  auto slow = std::async(std::launch::async,
                         [&] { return RoundTrip(port_, Get("/sleep?1500")); });
  while (!entered_) std::this_thread::sleep_for(5ms);
  // The grace of 100 ms runs out while the request still has over a second to sleep.
  EXPECT_FALSE(server_->Drain(100ms));
  // Waited for, but not judged: the test is about what Drain reports, not about what the client of
  // a cut request gets.
  slow.get();
}

TEST_F(HttpServerTest, RequestIdsAreFreshHexOnEveryAnswer) {
  Start();
  const std::regex hex("[0-9a-f]{16}");
  std::set<std::string> seen;
  // A plain answer, the same request again, a handler that throws, a body, and a length over the
  // default limit of 1 MiB that is refused before the handler: each way to an answer has to carry
  // an id.
  for (const std::string& request : std::vector<std::string>{
           Get("/a"), Get("/a"), Get("/throw"), Post("/p", "x"),
           "POST /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
           "Content-Length: 99999999\r\n\r\n"}) {
    Received reply = RoundTrip(port_, request);
    ASSERT_NE(reply.status, 0);
    // A missing header comes out of operator[] as an empty string, which then fails the pattern.
    const std::string id = reply.headers["x-request-id"];
    EXPECT_TRUE(std::regex_match(id, hex)) << id;
    seen.insert(id);
  }
  // Five different ids from five requests, the two identical ones included.
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(HttpServerTest, HandlerFaultsAre500WithNoDetail) {
  Start();
  // A throw, and answers that cannot be sent as they are.
  for (const char* path : {"/throw", "/bad-status", "/bad-header"}) {
    const Received reply = RoundTrip(port_, Get(path));
    ExpectError(reply, 500, "internal");
    // Both the exception's text and the bad header's value contain "secret", so one search covers
    // either leak.
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << path;
    EXPECT_EQ(reply.headers.count("set-cookie"), 0u) << path;
  }
  EXPECT_EQ(RoundTrip(port_, Get("/after")).status, 200);
}

TEST_F(HttpServerTest, ListensOnEveryAddressGiven) {
  ServerOptions options;
  options.listen = {"127.0.0.1:0", "[::1]:0"};
  Start(options);
  const auto ports = server_->Ports();
  // Ports come in the order of `listen`: the first is the IPv4 one, the second the IPv6 one.
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(Json(RoundTrip(ports[0], Get("/4")))["remote"], "127.0.0.1");
  EXPECT_EQ(Json(RoundTrip(ports[1], Get("/6"), true))["remote"], "::1");
}

// Each case fails at a different step of Start, and its message has to name the address or the
// option at fault.
TEST_F(HttpServerTest, StartErrorsSayWhat) {
  Start();
  // The fixture's own server is still listening there, which makes the first case fail.
  const std::string taken = "127.0.0.1:" + std::to_string(port_);
  const auto handler = [](const Request&) { return Response{}; };
  struct Case {
    ServerOptions options;
    std::string message;
  };
  std::vector<Case> cases(4);
  cases[0].options.listen = {taken};
  cases[0].message = "cannot listen on " + taken + ": Address already in use";
  cases[1].options.listen = {"localhost:80"};
  cases[1].message = "listen address \"localhost:80\"";
  cases[2].options.listen = {"127.0.0.1:0"};
  // A certificate without a key is refused before its text is looked at, so any text will do.
  cases[2].options.tls_cert_pem = "cert";
  cases[2].message = "TLS needs both";
  cases[3].options.listen = {"127.0.0.1:0"};
  // With both present the check for a pair passes, and the error comes only when the server is
  // started with them.
  cases[3].options.tls_cert_pem = "not a certificate";
  cases[3].options.tls_key_pem = "not a key";
  cases[3].message = "cannot start the HTTP server on 127.0.0.1:0";
  for (Case& c : cases) {
    // A lambda that takes a Request fits only the Handler overload of Start.
    const auto started =
        Server::Start(std::move(c.options), handler, nullptr, nullptr);
    ASSERT_FALSE(started) << c.message;
    // Looks for a part only, since the rest of a message may come from the system or a library.
    EXPECT_NE(started.error().message.find(c.message), std::string::npos)
        << started.error().message;
  }
}

TEST_F(HttpServerTest, ServesTls) {
  testing::ScratchDir dir;
  const std::string cert = dir.path() + "/cert.pem";
  const std::string key = dir.path() + "/key.pem";
  const auto env = testing::ChildEnvironment({});
  const pid_t openssl = testing::StartChild(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", key, "-out",
       cert},
      env, "/dev/null", dir.path() + "/openssl.out",
      dir.path() + "/openssl.err");
  ASSERT_EQ(testing::WaitChild(openssl).status, 0)
      << testing::ReadFile(dir.path() + "/openssl.err");
  ServerOptions options;
  // The options take the PEM text itself, not the paths.
  options.tls_cert_pem = testing::ReadFile(cert);
  options.tls_key_pem = testing::ReadFile(key);
  Start(options);

  const std::string url =
      "https://127.0.0.1:" + std::to_string(port_) + "/secure?q=1";
  // --cacert makes curl accept this one certificate, so an exit status of 0 also shows that the
  // handshake and the check of the name went through. -d makes the request a POST.
  const pid_t curl = testing::StartChild(
      {"/usr/bin/curl", "-sS", "--max-time", "5", "--cacert", cert, "-D",
       dir.path() + "/headers", "-d", "sealed", url},
      env, "/dev/null", dir.path() + "/body", dir.path() + "/curl.err");
  ASSERT_EQ(testing::WaitChild(curl).status, 0)
      << testing::ReadFile(dir.path() + "/curl.err");
  const nlohmann::json json =
      nlohmann::json::parse(testing::ReadFile(dir.path() + "/body"));
  EXPECT_EQ(json["path"], "/secure");
  EXPECT_EQ(json["body"], "sealed");
  EXPECT_NE(testing::ReadFile(dir.path() + "/headers").find("X-Request-Id: "),
            std::string::npos);
  // Plain HTTP on the TLS port is not served.
  EXPECT_NE(RoundTrip(port_, Get("/plain")).status, 200);
}

// Each new connection goes to the loop with the fewest: clients that all
// connect at once are not left to whichever loop woke first.
TEST(LoopsTest, ConnectionsAreSpreadOverTheLoops) {
  ServerOptions options;
  options.listen = {"127.0.0.1:0"};
  options.threads = 4;
  auto started = Server::Start(
      std::move(options),
      [](const Request&) {
        Response response;
        // The hash of the thread's id serves as the name of the loop that answered.
        response.body = std::to_string(
            std::hash<std::thread::id>()(std::this_thread::get_id()));
        return response;
      },
      nullptr, nullptr);
  ASSERT_TRUE(started) << started.error().message;
  const uint16_t port = (*started)->Ports().at(0);
  std::vector<utils::ScopedFd> clients;
  // All eight are opened before any request and stay open to the end, so the loops' counts only
  // grow: eight over four loops has to give two each.
  for (int i = 0; i < 8; ++i) {
    clients.push_back(Connect(port));
    ASSERT_TRUE(clients.back());
  }
  std::map<std::string, int> per_thread;
  for (const auto& client : clients) {
    Send(client.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ++per_thread[ReadOne(client.get()).body];
  }
  EXPECT_EQ(per_thread.size(), 4u);
  for (const auto& [thread, count] : per_thread) EXPECT_EQ(count, 2) << thread;
}

// A pipe takes the place of the log file, so the lines can be read back in the test.
TEST_F(HttpServerTest, LogsAndCountsEveryAnswer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  utils::ScopedFd read_end(fds[0]), write_end(fds[1]);
  AccessLog log(write_end.get());
  Metrics metrics;
  ServerOptions options;
  options.max_body = 10;
  Start(options, &log, &metrics);
  const Received ok = RoundTrip(port_, Get("/secret/raw/path"));
  ASSERT_EQ(ok.status, 200);
  // Eleven bytes against a limit of ten: refused before the handler could name a route or a token,
  // so both are logged as "-".
  ASSERT_EQ(RoundTrip(port_, Post("/p", std::string(11, 'x'))).status, 413);
  // The order matters: the server goes first, so that nothing writes to the log any more, and then
  // the write end, without which ReadAll would wait for an end of file that never comes.
  server_.reset();
  write_end.reset();
  const std::string lines = ReadAll(read_end.get());
  // The route's pattern is expected and not the path "/secret/raw/path" that was sent. The token
  // "fleet bot\n" shows as `fleet\x20bot\x0a`, which keeps one request to one line.
  const std::regex expected(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ " +
      ok.headers.at("x-request-id") +
      " GET /echo/\\{x\\} 200 \\d+\\.\\d{6} fleet\\\\x20bot\\\\x0a\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ [0-9a-f]{16} POST - 413 "
      "\\d+\\.\\d{6} -\n");
  EXPECT_TRUE(std::regex_match(lines, expected)) << lines;
  const std::string rendered = metrics.Render();
  EXPECT_NE(rendered.find("tarn_http_requests_total{route=\"/echo/{x}\","
                          "status=\"200\"} 1\n"),
            std::string::npos)
      << rendered;
  EXPECT_NE(rendered.find("tarn_http_requests_total{route=\"-\","
                          "status=\"413\"} 1\n"),
            std::string::npos)
      << rendered;
  // Both answers are timed, the refused one included.
  EXPECT_NE(rendered.find("tarn_http_request_duration_seconds_count 2\n"),
            std::string::npos)
      << rendered;
}

}  // namespace
}  // namespace tarn::http
