#include "tarn_machine_registryd/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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
#include "tarn_machine_registryd/metrics.h"
#include "tests/util/child_process.h"
#include "tests/util/test_util.h"
#include "utils/base/json_string.h"
#include "utils/base/scoped.h"

namespace tarn::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- a raw client over loopback ---

utils::ScopedFd Connect(uint16_t port, bool ipv6 = false) {
  utils::ScopedFd fd(
      ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int result = -1;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address),
                       sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address),
                       sizeof address);
  }
  if (result != 0) fd.reset();
  return fd;
}

void Send(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Everything until the server closes (or 5 s of silence).
std::string ReadAll(int fd) {
  std::string all;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  return all;
}

struct Received {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names lowercased
  std::string body;
};

Received ParseReply(const std::string& raw) {
  Received reply;
  const size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.") || end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    const size_t next = raw.find("\r\n", line);
    const std::string header = raw.substr(line, next - line);
    const size_t colon = header.find(':');
    std::string name = header.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(c));
    reply.headers[name] =
        header.substr(header.find_first_not_of(' ', colon + 1));
    line = next + 2;
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

// Sends `request` (which should ask for Connection: close) and reads the
// answer.
Received Exchange(uint16_t port, std::string_view request, bool ipv6 = false) {
  utils::ScopedFd fd = Connect(port, ipv6);
  if (!fd) return {};
  Send(fd.get(), request);
  return ParseReply(ReadAll(fd.get()));
}

std::string Get(std::string_view target) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

std::string Post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

nlohmann::json Json(const Received& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

void ExpectError(Received reply, int status, const std::string& code) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  const nlohmann::json json = Json(reply);
  ASSERT_TRUE(json.is_object() && json.contains("error")) << reply.body;
  EXPECT_EQ(json["error"]["code"], code) << reply.body;
  EXPECT_TRUE(json["error"]["message"].is_string()) << reply.body;
}

// --- a server with a small handler ---

// Echoes what it was given; "/sleep?MS" sleeps MS milliseconds first;
// "/throw" throws.
class HttpServerTest : public ::testing::Test {
 protected:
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

  Response Handle(const Request& request) {
    ++calls_;
    if (request.path == "/throw") throw std::runtime_error("secret detail");
    if (request.path.starts_with("/bad-")) {
      Response bad;
      if (request.path == "/bad-status") bad.status = 42;
      if (request.path == "/bad-header") {
        bad.headers = {{"X-A", "1\r\nSet-Cookie: secret"}};
      }
      return bad;
    }
    if (request.path == "/sleep") {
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
    response.token_name = "fleet bot\n";
    return response;
  }

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::atomic<int> calls_{0};
  std::atomic<bool> entered_{false};
};

TEST(ParseListenTest, AddressesAndPortsOnly) {
  struct Case {
    std::string text;
    bool ipv6;
    std::string address;
    uint16_t port;
  };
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

TEST_F(HttpServerTest, AnswersGetAndPostAsSent) {
  Start();
  const Received get =
      Exchange(port_,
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
  EXPECT_EQ(json["headers"], 3);
  EXPECT_EQ(json["remote"], "127.0.0.1");
  EXPECT_EQ(json["id"], get.headers.at("x-request-id"));

  const Received post = Exchange(port_, Post("/v1/check", "hello"));
  EXPECT_EQ(post.status, 200);
  json = Json(post);
  EXPECT_EQ(json["method"], "POST");
  EXPECT_EQ(json["path"], "/v1/check");
  EXPECT_EQ(json["query"], "");
  EXPECT_EQ(json["body"], "hello");
}

TEST_F(HttpServerTest, TakesAChunkedBodyWhole) {
  Start();
  const Received reply =
      Exchange(port_,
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
  EXPECT_EQ(Exchange(port_, Post("/p", std::string(1024, 'a'))).status, 200);
  const std::string chunk = "200\r\n" + std::string(512, 'b') + "\r\n";
  const std::string chunked_head =
      "POST /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(Exchange(port_, chunked_head + chunk + chunk + "0\r\n\r\n").status,
            200);
  EXPECT_EQ(calls_, 2);

  // Declared: answered with nothing of the body sent, so the server did not
  // wait for it.
  const auto start = Clock::now();
  ExpectError(Exchange(port_,
                       "POST /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                       "Content-Length: 1025\r\n\r\n"),
              413, "body_too_large");
  EXPECT_LT(Clock::now() - start, 2s);
  // One past what a number holds libmicrohttpd answers itself.
  EXPECT_EQ(Exchange(port_,
                     "POST /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                     "Content-Length: 99999999999999999999999\r\n\r\n")
                .status,
            413);
  // Streamed: found out only as it arrives.
  ExpectError(
      Exchange(port_, chunked_head + chunk + chunk + "1\r\nc\r\n0\r\n\r\n"),
      413, "body_too_large");
  EXPECT_EQ(calls_, 2);
  // And the server goes on.
  EXPECT_EQ(Exchange(port_, Get("/after")).status, 200);
}

TEST_F(HttpServerTest, SlowBodyIsCutAtTheDeadline) {
  ServerOptions options;
  options.request_deadline_seconds = 2;
  Start(options);
  utils::ScopedFd fd = Connect(port_);
  ASSERT_TRUE(fd);
  const auto start = Clock::now();
  Send(fd.get(),
       "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n");
  // A byte every half second keeps the idle timeout away; the whole body
  // would take 10 s.
  std::string raw;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(500ms);
    if (::send(fd.get(), "x", 1, MSG_NOSIGNAL) != 1) break;
    timeval none{0, 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    char buffer[1024];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) raw.append(buffer, static_cast<size_t>(n));
    if (n == 0 || raw.find("}}") != std::string::npos) break;
  }
  const auto took = Clock::now() - start;
  ExpectError(ParseReply(raw), 408, "request_timeout");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(Exchange(port_, Get("/after")).status, 200);
}

TEST_F(HttpServerTest, HeadersOverTheMemoryLimitAreRefused) {
  ServerOptions options;
  // Under libmicrohttpd's own default of 32 KiB, so that it is this limit
  // that refuses.
  options.connection_memory = 16 * 1024;
  Start(options);
  const Received reply = Exchange(
      port_, "GET /big HTTP/1.1\r\nHost: x\r\nX-Big: " +
                 std::string(20 * 1024, 'h') + "\r\nConnection: close\r\n\r\n");
  EXPECT_GE(reply.status, 400);
  EXPECT_LT(reply.status, 500);
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(Exchange(port_, Get("/after")).status, 200);
}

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
  const Received held = Exchange(port_, Get("/held"));
  const auto took = Clock::now() - start;
  if (held.status != 0) {
    EXPECT_EQ(held.status, 200);
    EXPECT_GE(took, 700ms);
  }
  EXPECT_LT(took, 4s);
  idle.clear();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Exchange(port_, Get("/after")).status, 200);
}

TEST_F(HttpServerTest, DrainLetsTheRequestInFlightFinishAndRefusesNewOnes) {
  Start();
  auto slow = std::async(std::launch::async,
                         [&] { return Exchange(port_, Get("/sleep?1000")); });
  while (!entered_) std::this_thread::sleep_for(5ms);
  auto drained =
      std::async(std::launch::async, [&] { return server_->Drain(5s); });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(Connect(port_)) << "a new connection was taken while draining";
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(slow.get().status, 200);
}

TEST_F(HttpServerTest, DrainPastItsGraceSaysSo) {
  Start();
  auto slow = std::async(std::launch::async,
                         [&] { return Exchange(port_, Get("/sleep?1500")); });
  while (!entered_) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(server_->Drain(100ms));
  slow.get();
}

TEST_F(HttpServerTest, RequestIdsAreFreshHexOnEveryAnswer) {
  Start();
  const std::regex hex("[0-9a-f]{16}");
  std::set<std::string> seen;
  for (const std::string& request : std::vector<std::string>{
           Get("/a"), Get("/a"), Get("/throw"), Post("/p", "x"),
           "POST /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
           "Content-Length: 99999999\r\n\r\n"}) {
    Received reply = Exchange(port_, request);
    ASSERT_NE(reply.status, 0);
    const std::string id = reply.headers["x-request-id"];
    EXPECT_TRUE(std::regex_match(id, hex)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(HttpServerTest, HandlerFaultsAre500WithNoDetail) {
  Start();
  // A throw, and answers that cannot be sent as they are.
  for (const char* path : {"/throw", "/bad-status", "/bad-header"}) {
    const Received reply = Exchange(port_, Get(path));
    ExpectError(reply, 500, "internal");
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << path;
    EXPECT_EQ(reply.headers.count("set-cookie"), 0u) << path;
  }
  EXPECT_EQ(Exchange(port_, Get("/after")).status, 200);
}

TEST_F(HttpServerTest, ListensOnEveryAddressGiven) {
  ServerOptions options;
  options.listen = {"127.0.0.1:0", "[::1]:0"};
  Start(options);
  const auto ports = server_->Ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(Json(Exchange(ports[0], Get("/4")))["remote"], "127.0.0.1");
  EXPECT_EQ(Json(Exchange(ports[1], Get("/6"), true))["remote"], "::1");
}

TEST_F(HttpServerTest, StartErrorsSayWhat) {
  Start();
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
  cases[2].options.tls_cert_pem = "cert";
  cases[2].message = "TLS needs both";
  cases[3].options.listen = {"127.0.0.1:0"};
  cases[3].options.tls_cert_pem = "not a certificate";
  cases[3].options.tls_key_pem = "not a key";
  cases[3].message = "cannot start the HTTP server on 127.0.0.1:0";
  for (Case& c : cases) {
    const auto started =
        Server::Start(std::move(c.options), handler, nullptr, nullptr);
    ASSERT_FALSE(started) << c.message;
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
  options.tls_cert_pem = testing::ReadFile(cert);
  options.tls_key_pem = testing::ReadFile(key);
  Start(options);

  const std::string url =
      "https://127.0.0.1:" + std::to_string(port_) + "/secure?q=1";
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
  EXPECT_NE(Exchange(port_, Get("/plain")).status, 200);
}

// --- the access log ---

// --- a loop handler answering later ---

// One answer on a keep-alive connection, by its Content-Length.
Received ReadOne(int fd) {
  std::string raw;
  char buffer[4096];
  for (;;) {
    const size_t end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      const Received head = ParseReply(raw.substr(0, end + 4));
      const auto length = head.headers.find("content-length");
      if (length != head.headers.end() &&
          raw.size() >= end + 4 + std::stoul(length->second)) {
        return ParseReply(raw);
      }
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return ParseReply(raw);
    raw.append(buffer, static_cast<size_t>(n));
  }
}

// "/block?MS" answers at once after MS milliseconds; "/now" is answered
// while handled; "/drop" is kept and dropped; "/throw" is kept, then the
// handler throws; "/hold" is kept past every Flush; anything else is kept,
// and answered by Flush with its own body and the number answered with it.
class Gathering : public LoopHandler {
 public:
  void Handle(Reply reply) override {
    const Request& request = reply.request();
    if (request.path == "/block") {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::stoi(request.query)));
      reply.Answer(Response{});
      return;
    }
    if (request.path == "/drop") return;
    if (request.path == "/hold") {
      held_.push_back(std::move(reply));
      return;
    }
    if (request.path == "/throw") {
      kept_.push_back(std::move(reply));
      throw std::runtime_error("after keeping");
    }
    if (request.path == "/now") {
      Response now;
      now.body = "now";
      reply.Answer(std::move(now));
      return;
    }
    kept_.push_back(std::move(reply));
  }
  void Flush() override {
    for (Reply& reply : kept_) {
      Response response;
      response.body = nlohmann::json{
          {"body", reply.request().body},
          {"together",
           kept_.size()}}.dump();
      reply.Answer(std::move(response));
    }
    kept_.clear();
  }

 private:
  std::vector<Reply> kept_;
  std::vector<Reply> held_;
};

class ReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.listen = {"127.0.0.1:0"};
    options.threads = 1;
    auto started = Server::Start(
        std::move(options),
        []() -> std::unique_ptr<LoopHandler> {
          return std::make_unique<Gathering>();
        },
        nullptr, nullptr);
    ASSERT_TRUE(started) << started.error().message;
    server_ = std::move(*started);
    port_ = server_->Ports().at(0);
  }
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(ReplyTest, AnswersGivenLaterReachTheirClients) {
  const Received kept = Exchange(port_, Post("/kept", "mine"));
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(Json(kept)["body"], "mine");
  EXPECT_EQ(Exchange(port_, Get("/now")).body, "now");
  ExpectError(Exchange(port_, Get("/drop")), 500, "internal");
  // Answered 500 when the handler throws; what it kept, answered by the
  // next Flush, reaches nothing (and touches nothing freed).
  ExpectError(Exchange(port_, Get("/throw")), 500, "internal");
  // The loop goes on serving after each.
  EXPECT_EQ(Exchange(port_, Get("/block?0")).status, 200);
}

// A server stopped while its handler still keeps a request: the request
// is let go, and the process does not abort.
TEST_F(ReplyTest, StoppingWithARequestKeptLetsItGo) {
  auto held = std::async(std::launch::async,
                         [&] { return Exchange(port_, Get("/hold")); });
  std::this_thread::sleep_for(200ms);
  server_.reset();
  const Received reply = held.get();
  if (reply.status != 0) {
    EXPECT_EQ(reply.status, 500);
  }
}

// Requests that arrive while the loop is busy are read in one pass and
// answered together, each with its own answer.
TEST_F(ReplyTest, RequestsReadyTogetherAreFlushedTogether) {
  constexpr int kClients = 6;
  std::vector<utils::ScopedFd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect(port_));
    ASSERT_TRUE(clients.back());
    Send(clients.back().get(), "GET /warm HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(ReadOne(clients.back().get()).status, 200);
  }
  auto blocked = std::async(std::launch::async,
                            [&] { return Exchange(port_, Get("/block?400")); });
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < kClients; ++i) {
    const std::string body = "client " + std::to_string(i);
    Send(clients[i].get(),
         "POST /kept HTTP/1.1\r\nHost: x\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  EXPECT_EQ(blocked.get().status, 200);
  for (int i = 0; i < kClients; ++i) {
    const Received reply = ReadOne(clients[i].get());
    ASSERT_EQ(reply.status, 200) << i;
    EXPECT_EQ(Json(reply)["body"], "client " + std::to_string(i));
    EXPECT_EQ(Json(reply)["together"], kClients) << reply.body;
  }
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
        response.body = std::to_string(
            std::hash<std::thread::id>()(std::this_thread::get_id()));
        return response;
      },
      nullptr, nullptr);
  ASSERT_TRUE(started) << started.error().message;
  const uint16_t port = (*started)->Ports().at(0);
  std::vector<utils::ScopedFd> clients;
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

TEST(AccessLogLineTest, FieldsInOrderWithOutsideBytesEscaped) {
  // 2026-12-17T16:02:03Z
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::seconds(1797523323));
  struct Case {
    std::string method, route, token;
    int status;
    double seconds;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/check", "fleet-bot", 200, 0.000812,
       "2026-12-17T16:02:03Z 5f0c9a1b2c3d4e5f POST /v1/check 200 0.000812 "
       "fleet-bot\n"},
      {"GET", "-", "-", 413, 1.5,
       "2026-12-17T16:02:03Z 5f0c9a1b2c3d4e5f GET - 413 1.500000 -\n"},
      {"G T", "/a b\\", "n\x1b[31m\n\xc3\xa9", 404, 0,
       "2026-12-17T16:02:03Z 5f0c9a1b2c3d4e5f G\\x20T /a\\x20b\\x5c 404 "
       "0.000000 n\\x1b[31m\\x0a\\xc3\\xa9\n"},
      {"GET", "", "", 200, 0,
       "2026-12-17T16:02:03Z 5f0c9a1b2c3d4e5f GET - 200 0.000000 -\n"},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    request.path = "/raw path never logged";
    request.request_id = "5f0c9a1b2c3d4e5f";
    Response response;
    response.status = c.status;
    response.route = c.route;
    response.token_name = c.token;
    EXPECT_EQ(AccessLogLine(when, request, response, c.seconds), c.line);
  }
}

TEST_F(HttpServerTest, LogsAndCountsEveryAnswer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  utils::ScopedFd read_end(fds[0]), write_end(fds[1]);
  AccessLog log(write_end.get());
  Metrics metrics;
  ServerOptions options;
  options.max_body = 10;
  Start(options, &log, &metrics);
  const Received ok = Exchange(port_, Get("/secret/raw/path"));
  ASSERT_EQ(ok.status, 200);
  ASSERT_EQ(Exchange(port_, Post("/p", std::string(11, 'x'))).status, 413);
  server_.reset();
  write_end.reset();
  const std::string lines = ReadAll(read_end.get());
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
  EXPECT_NE(rendered.find("tarn_http_request_duration_seconds_count 2\n"),
            std::string::npos)
      << rendered;
}

TEST(AccessLogTest, LinesFromManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  utils::ScopedFd read_end(fds[0]), write_end(fds[1]);
  AccessLog log(write_end.get());
  auto reader =
      std::async(std::launch::async, [&] { return ReadAll(read_end.get()); });
  Request request;
  request.method = "GET";
  request.request_id = "0123456789abcdef";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Response response;
      // Longer than a pipe writes at once, so only the lock keeps it whole.
      response.route = std::string(70000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) log.Write(request, response, 0.001);
    });
  }
  for (auto& thread : threads) thread.join();
  write_end.reset();
  const std::string all = reader.get();
  size_t lines = 0;
  for (size_t at = 0; at < all.size(); ++lines) {
    const size_t end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(at, end - at);
    const size_t route = line.find(" GET ") + 5;
    const char c = line[route];
    EXPECT_EQ(line.find_first_not_of(c, route), route + 70000) << lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, 80u);
}

// --- the metrics ---

TEST(MetricsTest, RendersTheTextFormat) {
  Metrics empty;
  const std::string buckets_zero =
      "tarn_http_request_duration_seconds_bucket{le=\"0.0005\"} 0\n";
  EXPECT_NE(empty.Render().find(buckets_zero), std::string::npos);

  Metrics metrics;
  struct Record {
    std::string route;
    int status;
    double seconds;
  };
  const std::vector<Record> records = {
      // Binary fractions, so that the sum is exact; 1 is on a bound, which
      // its bucket holds.
      {"/v1/check", 200, 0.000244140625},
      {"/v1/check", 200, 0.00048828125},
      {"/v1/check", 503, 0.015625},
      {"/v1/machines/{label}", 404, 1},
      {"a\"b\\c\nd", 200, 3},
  };
  for (const Record& r : records) metrics.Record(r.route, r.status, r.seconds);
  metrics.CountStoreError();
  metrics.CountStoreError();
  metrics.CountRateLimited();
  EXPECT_EQ(metrics.Render(),
            "# HELP tarn_http_requests_total Requests answered, by route and "
            "status.\n"
            "# TYPE tarn_http_requests_total counter\n"
            "tarn_http_requests_total{route=\"/v1/check\",status=\"200\"} 2\n"
            "tarn_http_requests_total{route=\"/v1/check\",status=\"503\"} 1\n"
            "tarn_http_requests_total{route=\"/v1/machines/{label}\","
            "status=\"404\"} 1\n"
            "tarn_http_requests_total{route=\"a\\\"b\\\\c\\nd\","
            "status=\"200\"} 1\n"
            "# HELP tarn_http_request_duration_seconds Time from the "
            "request's arrival to its answer.\n"
            "# TYPE tarn_http_request_duration_seconds histogram\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.0005\"} 2\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.001\"} 2\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.0025\"} 2\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.005\"} 2\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.01\"} 2\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.025\"} 3\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.05\"} 3\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.1\"} 3\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.25\"} 3\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.5\"} 3\n"
            "tarn_http_request_duration_seconds_bucket{le=\"1\"} 4\n"
            "tarn_http_request_duration_seconds_bucket{le=\"2.5\"} 4\n"
            "tarn_http_request_duration_seconds_bucket{le=\"+Inf\"} 5\n"
            "tarn_http_request_duration_seconds_sum 4.016357421875\n"
            "tarn_http_request_duration_seconds_count 5\n"
            "# HELP tarn_store_errors_total Store operations that failed.\n"
            "# TYPE tarn_store_errors_total counter\n"
            "tarn_store_errors_total 2\n"
            "# HELP tarn_rate_limited_total Requests refused by the rate "
            "limit.\n"
            "# TYPE tarn_rate_limited_total counter\n"
            "tarn_rate_limited_total 1\n");
}

TEST(ErrorResponseTest, EscapesTheMessage) {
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
