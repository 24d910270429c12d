// Whole requests through a loop of the service, against an SQLite store in
// a scratch folder and a clock the test moves: the replay window of an
// Idempotency-Key, the life of a cached token, and a store that cannot be
// reached.

#include "tarn_machine_registryd/service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tarn_machine_registryd/service_loop.h"
#include "tarn_registry/open_store.h"
#include "tarn_registry/tokens.h"
#include "tests/util/test_util.h"

namespace tarn::registryd {
namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "service test key: 32 chars long!";
constexpr char kToken[] = "tarn_service-test-token";

// The two times move separately: the tests age a cached token by `steady` and a kept answer by
// `wall`. Neither moves by itself, so no real delay can change a result.
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Steady() const override {
    return steady;
  }
  int64_t Wall() const override { return wall; }

  std::chrono::steady_clock::time_point steady{1h};
  int64_t wall = 1797552000;  // 2026-12-18T00:00:00Z
};

// The comparison is exact, case included, so `name` must be spelled as the service writes it. None
// means the header is absent, not empty.
std::optional<std::string> HeaderOf(const http::Response& response,
                                    std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    options_.key_files = {scratch_.Write("machine_id.key", kKey)};
    auto store = Open();
    // Only the digest of the token is stored; requests carry kToken itself. The name "desk" is
    // what a test later revokes it by.
    const registry::TokenRow token{"desk", registry::TokenDigest(kToken),
                                   "enroll,check,read,licence",
                                   UtcStamp(clock_.wall), std::nullopt};
    auto write = registry::Transaction::Write(*store);
    EXPECT_TRUE(store->InsertToken(token));
    EXPECT_TRUE(write->Commit());
  }

  std::unique_ptr<registry::Store> Open() {
    auto store = registry::OpenAnyStore(db_, registry::OpenMode::kWrite);
    EXPECT_TRUE(store) << store.error().message;
    return std::move(*store);
  }

  // A loop of a service whose store opens as `open_fails_` says.
  std::unique_ptr<ServiceLoop> Loop() {
    // `open_fails_` is read at each call, not when the loop is made, so a test can break or mend
    // the store under a running loop.
    StoreFactory open = [this]() -> StoreFactory::result_type {
      if (open_fails_) return std::unexpected(*open_fails_);
      return registry::OpenAnyStore(db_, registry::OpenMode::kWrite);
    };
    // Replaces the service of an earlier call, to which that call's loop still refers, so the
    // earlier loop must be gone by then.
    service_ = Service::Create(options_, nullptr, nullptr, {&clock_, open});
    auto loop = service_->NewServiceLoop();
    EXPECT_NE(loop, nullptr);
    return loop;
  }

  // The answer of `loop`, given at once as a store that does not fetch in
  // bulk gives every one.
  static http::Response Ask(ServiceLoop& loop, const http::Request& request) {
    auto answer = loop.Handle(request, []() -> Answerer {
      ADD_FAILURE() << "a request kept on SQLite";
      return [](http::Response) {};
    });
    if (answer) return std::move(*answer);
    // Status 0 matches no status a test expects, so a request wrongly kept fails there too instead
    // of reading an empty optional.
    http::Response none;
    none.status = 0;
    return none;
  }

  static http::Request Call(
      std::string method, std::string path, std::string body = "",
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.body = std::move(body);
    request.remote = "192.0.2.1";
    request.request_id = "0123456789abcdef";
    request.headers = std::move(headers);
    request.headers.emplace_back("authorization",
                                 std::string("Bearer ") + kToken);
    request.headers.emplace_back("content-type", "application/json");
    return request;
  }

  testing::ScratchDir scratch_;
  // Built from `scratch_`, so it must stay declared after it.
  const std::string db_ = scratch_.path() + "/machines.db";
  FakeClock clock_;
  ServiceOptions options_;
  std::optional<utils::ErrorValue> open_fails_;
  // Declared after `clock_`, and so destroyed before it: the service holds a pointer to the clock.
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, AKeyedWriteIsReplayedForADayThenDoneAnew) {
  auto loop = Loop();
  const std::string code =
      testing::Seal(kKey, std::string(testing::kTestUuid) +
                              "^00:1a:2b:3c:4d:01^10.0.0.2^203.0.113.7");
  // Built once and sent three times, so key, label and code are identical and only the clock can
  // change the answer.
  const http::Request enroll = Call(
      "POST", "/v1/enroll", "{\"label\":\"web-01\",\"code\":\"" + code + "\"}",
      {{"idempotency-key", "enrol-web-01"}});
  const http::Response first = Ask(*loop, enroll);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(HeaderOf(first, "Idempotent-Replayed"), std::nullopt);

  // One second short of the window's end; the two seconds added later land one second past it. The
  // exact boundary is not tested.
  clock_.wall += Idempotency::kKeptFor - 1;
  const http::Response replayed = Ask(*loop, enroll);
  EXPECT_EQ(replayed.status, 200);
  EXPECT_EQ(HeaderOf(replayed, "Idempotent-Replayed"), "true");
  EXPECT_EQ(replayed.body, first.body);

  // Past the day the key is forgotten: the same code is enrolled again,
  // now as a machine seen before.
  clock_.wall += 2;
  const http::Response anew = Ask(*loop, enroll);
  EXPECT_EQ(anew.status, 200) << anew.body;
  EXPECT_EQ(HeaderOf(anew, "Idempotent-Replayed"), std::nullopt);
  // A different body shows that the handler ran again, since a replay returns the first body.
  EXPECT_NE(anew.body, first.body);
}

TEST_F(ServiceTest, ARevokedTokenServesUntilItsCachedRowIsStale) {
  // Must come before Loop(), which hands the service its own copy of the options.
  options_.token_ttl = 1000ms;
  auto loop = Loop();
  const http::Request read = Call("GET", "/v1/duplicates");
  // This request also puts the token's row into the cache, which the rest of the test relies on.
  ASSERT_EQ(Ask(*loop, read).status, 200);

  // Revoked over a second connection, so nothing tells the loop and only the age of its cached row
  // can end the token's use.
  auto store = Open();
  ASSERT_TRUE(store->RevokeToken("desk", UtcStamp(clock_.wall)));
  // With a life of 1000 ms, the row is still used at 999 ms and read again at 1001 ms.
  clock_.steady += 999ms;
  EXPECT_EQ(Ask(*loop, read).status, 200);
  clock_.steady += 2ms;
  const http::Response refused = Ask(*loop, read);
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("the token is revoked"), std::string::npos)
      << refused.body;
}

// The cases fail at different points: the token route in Judge, as the token is looked up, and
// /healthz only after Judge has let it pass.
TEST_F(ServiceTest, AStoreThatCannotBeOpenedIs503UntilItCan) {
  struct Case {
    const char* what;
    http::Request request;
  } cases[] = {
      {"a route with no token", Call("GET", "/healthz")},
      {"a token to read", Call("GET", "/v1/duplicates")},
  };
  for (const utils::ErrorKind kind :
       {utils::ErrorKind::kConnectionLost, utils::ErrorKind::kFailed}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      open_fails_ = utils::ErrorValue{"no server", kind};
      // A new service each round starts with no cached token, so the lookup has to reach the
      // store. The loop is made even though the store cannot open, because it is opened on first
      // need.
      auto loop = Loop();
      const http::Response down = Ask(*loop, c.request);
      EXPECT_EQ(down.status, 503) << down.body;
      EXPECT_EQ(HeaderOf(down, "Retry-After"), "1");
      EXPECT_NE(down.body.find("store_unavailable"), std::string::npos);
      // The next request opens the store again.
      open_fails_.reset();
      // The same loop is asked again, which shows that a failed opening is not remembered.
      EXPECT_EQ(Ask(*loop, c.request).status, 200);
    }
  }
}

}  // namespace
}  // namespace tarn::registryd
