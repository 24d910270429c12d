#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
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

Response Text(std::string body) {
  Response response;
  response.body = std::move(body);
  return response;
}

// "/block?MS" answers at once after MS milliseconds; "/now" is answered
// while handled; "/drop" is kept and dropped; "/throw" is kept, then the
// handler throws; "/hold" is kept past every Flush; anything else is kept,
// and answered by Flush with its own body and the number answered with it.
// And for the handle's own faults: "/twice" is answered twice; "/forget"
// is kept and dropped by the next Flush; "/die" is kept past its death (a
// throw), which "/ask-dead" answers and tells; "/park" is kept until
// "/replace" is assigned over it.
class Gathering : public LoopHandler {
 public:
  explicit Gathering(std::atomic<int>* parked) : parked_(parked) {}

  void Handle(Reply reply) override {
    const Request& request = reply.request();
    if (request.path == "/block") {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::stoi(request.query)));
      reply.Answer(Response{});
      return;
    }
    if (request.path == "/drop") return;
    if (request.path == "/now") {
      reply.Answer(Text("now"));
      return;
    }
    if (request.path == "/twice") {
      reply.Answer(Text("first"));
      reply.Answer(Text("second"));
      return;
    }
    if (request.path == "/ask-dead") {
      // Its own answer first: one from the dead handle reaching this
      // request would replace it.
      reply.Answer(Text(dead_.at(0).request().body));
      dead_.at(0).Answer(Text("stale"));
      return;
    }
    if (request.path == "/park") {
      parked_handle_.emplace(std::move(reply));
      ++*parked_;
      return;
    }
    if (request.path == "/replace") {
      *parked_handle_ = std::move(reply);
      std::deque<Reply> through;
      through.push_back(std::move(*parked_handle_));
      parked_handle_.reset();
      kept_.push_back(std::move(through.front()));
      return;
    }
    Shelf(request.path).push_back(std::move(reply));
    if (request.path == "/throw" || request.path == "/die") {
      throw std::runtime_error("after keeping");
    }
  }
  void Flush() override {
    forgotten_.clear();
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
  // Where a kept handle waits: kept_ is answered by the next Flush.
  std::vector<Reply>& Shelf(const std::string& path) {
    if (path == "/hold") return held_;
    if (path == "/forget") return forgotten_;
    if (path == "/die") return dead_;
    return kept_;
  }

  std::vector<Reply> kept_;
  std::vector<Reply> held_;
  std::vector<Reply> forgotten_;
  std::vector<Reply> dead_;
  std::optional<Reply> parked_handle_;
  std::atomic<int>* parked_;
};

class ReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.listen = {"127.0.0.1:0"};
    options.threads = 1;
    auto started = Server::Start(
        std::move(options),
        [this]() -> std::unique_ptr<LoopHandler> {
          return std::make_unique<Gathering>(&parked_);
        },
        nullptr, nullptr);
    ASSERT_TRUE(started) << started.error().message;
    server_ = std::move(*started);
    port_ = server_->Ports().at(0);
  }
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::atomic<int> parked_{0};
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

// A handle answered twice sends its first answer. One answered after its
// request has gone still reads that request, and its answer reaches
// nobody, not even the request that came next in the freed one's place.
TEST_F(ReplyTest, AnswersPastTheFirstOrPastTheRequestReachNobody) {
  EXPECT_EQ(RoundTrip(port_, Get("/twice")).body, "first");
  ExpectError(RoundTrip(port_, Post("/die", "dead body")), 500, "internal");
  const Received next = RoundTrip(port_, Post("/ask-dead", "other"));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "dead body");
}

// Dropped unanswered once its handler has returned, a handle answers 500
// as it goes, as it does while the handler runs ("/drop").
TEST_F(ReplyTest, AHandleDroppedLaterAnswers500) {
  ExpectError(RoundTrip(port_, Get("/forget")), 500, "internal");
  EXPECT_EQ(RoundTrip(port_, Get("/block?0")).status, 200);
}

// A handle moved from container to container answers its own client; one
// assigned over answers 500 as it goes.
TEST_F(ReplyTest, MovedHandlesAnswerTheirOwnAndOneAssignedOverAnswers500) {
  auto parked = std::async(std::launch::async,
                           [&] { return RoundTrip(port_, Get("/park")); });
  while (parked_ == 0) std::this_thread::sleep_for(5ms);
  const Received moved = RoundTrip(port_, Post("/replace", "mine"));
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(Json(moved)["body"], "mine");
  ExpectError(parked.get(), 500, "internal");
}

// Hands each request's handle out of the loop, to the test's thread.
class HandingOut : public LoopHandler {
 public:
  explicit HandingOut(std::promise<Reply>* out) : out_(out) {}
  void Handle(Reply reply) override { out_->set_value(std::move(reply)); }

 private:
  std::promise<Reply>* out_;
};

// Debug builds catch a handle answered off the thread of its loop.
TEST(ReplyDeathTest, AnsweredOffItsLoopsThreadAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "asserts are off in this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::promise<Reply> out;
        ServerOptions options;
        options.listen = {"127.0.0.1:0"};
        options.threads = 1;
        auto started = Server::Start(
            std::move(options),
            [&out]() -> std::unique_ptr<LoopHandler> {
              return std::make_unique<HandingOut>(&out);
            },
            nullptr, nullptr);
        const uint16_t port = (*started)->Ports().at(0);
        auto client = std::async(std::launch::async,
                                 [port] { return RoundTrip(port, Get("/")); });
        out.get_future().get().Answer(Text("off the loop"));
      },
      "loop_thread");
#endif
}

}  // namespace
}  // namespace tarn::http
