#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tarn_machine_registryd/http_server.h"
#include "tarn_machine_registryd/http_test_client.h"
#include "utils/base/scoped.h"

namespace tarn::http {
namespace {

using namespace std::chrono_literals;
using namespace client;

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
  const Received kept = RoundTrip(port_, Post("/kept", "mine"));
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(Json(kept)["body"], "mine");
  EXPECT_EQ(RoundTrip(port_, Get("/now")).body, "now");
  ExpectError(RoundTrip(port_, Get("/drop")), 500, "internal");
  // Answered 500 when the handler throws; what it kept, answered by the
  // next Flush, reaches nothing (and touches nothing freed).
  ExpectError(RoundTrip(port_, Get("/throw")), 500, "internal");
  // The loop goes on serving after each.
  EXPECT_EQ(RoundTrip(port_, Get("/block?0")).status, 200);
}

// A server stopped while its handler still keeps a request: the request
// is let go, and the process does not abort.
TEST_F(ReplyTest, StoppingWithARequestKeptLetsItGo) {
  auto held = std::async(std::launch::async,
                         [&] { return RoundTrip(port_, Get("/hold")); });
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
  auto blocked = std::async(
      std::launch::async, [&] { return RoundTrip(port_, Get("/block?400")); });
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

}  // namespace
}  // namespace tarn::http
