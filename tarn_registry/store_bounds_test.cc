// A store opened with a bound (StoreBound), on either database: a writer
// held up by another gives up within the bound, and a cancel from another
// thread ends even a long wait at once; what either had written is undone.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "tarn_registry/open_store.h"
#include "tarn_registry/test_stores.h"

namespace tarn::registry {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class StoreBoundsTest : public ::testing::TestWithParam<Kind> {
 protected:
  // A write transaction on `store` while `holder` holds the writers' lock:
  // how it ended, and after how long.
  struct Waited {
    Result<void> begun;
    double seconds = 0;
  };
  Waited WriteWhileHeld(Store& store, const std::function<void()>& meanwhile) {
    auto held = Transaction::Write(*holder_);
    EXPECT_TRUE(held.has_value());
    const auto start = Clock::now();
    auto waiter = std::async(std::launch::async, [&]() -> Result<void> {
      auto write = Transaction::Write(store);
      if (!write) return std::unexpected(write.error());
      return {};
    });
    meanwhile();
    Waited waited{waiter.get(), SecondsSince(start)};
    return waited;
  }

  void SetUp() override {
    ASSERT_FALSE(fresh_.db().empty());
    holder_ = OpenOrFail(fresh_.db(), OpenMode::kWrite);
    ASSERT_TRUE(holder_);
  }

  FreshStore fresh_{GetParam()};
  std::unique_ptr<Store> holder_;
};

TEST_P(StoreBoundsTest, AWriterHeldUpGivesUpWithinTheBound) {
  auto bounded =
      OpenAnyStore(fresh_.db(), OpenMode::kWrite, {milliseconds(500)});
  ASSERT_TRUE(bounded.has_value()) << bounded.error().message;
  const Waited waited = WriteWhileHeld(**bounded, [] {});
  ASSERT_FALSE(waited.begun.has_value());
  EXPECT_EQ(waited.begun.error().kind, utils::ErrorKind::kBusy)
      << waited.begun.error().message;
  EXPECT_GE(waited.seconds, 0.4);
  EXPECT_LT(waited.seconds, 5.0);
}

TEST_P(StoreBoundsTest, ACancelEndsALongWaitAtOnce) {
  auto bounded =
      OpenAnyStore(fresh_.db(), OpenMode::kWrite, {std::chrono::seconds(60)});
  ASSERT_TRUE(bounded.has_value()) << bounded.error().message;
  Store& store = **bounded;
  const Waited waited = WriteWhileHeld(store, [&] {
    std::this_thread::sleep_for(milliseconds(300));
    store.Cancel();
  });
  ASSERT_FALSE(waited.begun.has_value());
  EXPECT_EQ(waited.begun.error().kind, utils::ErrorKind::kBusy)
      << waited.begun.error().message;
  EXPECT_LT(waited.seconds, 10.0);
  // Cancelled for good: the next call fails at once too.
  EXPECT_FALSE(store.Empty().has_value());
}

TARN_STORE_KINDS(StoreBoundsTest);

}  // namespace
}  // namespace tarn::registry
