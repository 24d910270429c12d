// The desk's writes over an SQLite store: each once, with its audit row.

#include "tarn_registry/desk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn_registry/open_store.h"
#include "tests/util/test_util.h"

namespace tarn::registry {
namespace {

class DeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenAnyStore(scratch_.path() + "/m.db", OpenMode::kWrite);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = std::move(*opened);
  }

  // What `write` did, committed.
  template <typename F>
  auto Written(F write) {
    auto transaction = Transaction::Write(*store_);
    EXPECT_TRUE(transaction.has_value());
    auto result = write();
    EXPECT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(transaction->Commit().has_value());
    return *result;
  }

  std::vector<std::string> AuditActions() {
    std::vector<std::string> actions;
    EXPECT_TRUE(store_->EachAuditSince("", [&](const AuditRow& row) {
      actions.push_back(row.action + " " + row.subject + " by " +
                        row.token_name);
      return true;
    }));
    return actions;
  }

  tarn::testing::ScratchDir scratch_;
  std::unique_ptr<Store> store_;
  const Actor actor_{"ops", "192.0.2.1", "r-1"};
};

TEST_F(DeskTest, ATokenIsMadeOnceAndRevokedOnce) {
  const AddedToken added = Written([&] {
    return AddToken(*store_, "ci", kScopeCheck | kScopeRead, actor_, "t0");
  });
  ASSERT_FALSE(added.taken);
  EXPECT_EQ(added.row.scopes, "check,read");
  EXPECT_EQ(added.row.created_at, "t0");
  // Only the digest is kept: the secret lets its holder in.
  EXPECT_EQ(store_->FindToken(TokenDigest(added.secret)).value(), added.row);

  const AddedToken again = Written(
      [&] { return AddToken(*store_, "ci", kScopeRead, actor_, "t1"); });
  ASSERT_TRUE(again.taken);
  EXPECT_EQ(*again.taken, added.row);
  EXPECT_TRUE(again.secret.empty());

  struct Step {
    std::string name, now;
    RevokeOutcome outcome;
    std::string revoked_at;
  };
  for (const Step& step : std::vector<Step>{
           {"ci", "t2", RevokeOutcome::kRevoked, "t2"},
           {"ci", "t3", RevokeOutcome::kAlreadyRevoked, "t2"},
           {"nobody", "t3", RevokeOutcome::kNotFound, ""},
       }) {
    const Revocation revoked = Written(
        [&] { return RevokeToken(*store_, step.name, actor_, step.now); });
    EXPECT_EQ(revoked.outcome, step.outcome) << step.name << step.now;
    EXPECT_EQ(revoked.revoked_at, step.revoked_at) << step.name << step.now;
  }
  EXPECT_EQ(AuditActions(),
            (std::vector<std::string>{"token-add ci by ops",
                                      "token-revoke ci by ops"}));
}

TEST_F(DeskTest, ALicenceIdNeverIssuedIsNotRevoked) {
  const Revocation revoked = Written([&] {
    return RevokeLicence(*store_, std::string(32, 'a'), actor_, "t0");
  });
  EXPECT_EQ(revoked.outcome, RevokeOutcome::kNotFound);
  EXPECT_TRUE(AuditActions().empty());
}

TEST(AuditSinceTest, ADateIsItsFirstSecond) {
  EXPECT_EQ(AuditSince("2026-12-18"), "2026-12-18T00:00:00Z");
  EXPECT_EQ(AuditSince("2026-12-18T10:11:12Z"), "2026-12-18T10:11:12Z");
  EXPECT_EQ(AuditSince("2026-12-32"), std::nullopt);
  EXPECT_EQ(AuditSince("yesterday"), std::nullopt);
  EXPECT_EQ(AuditSince(""), std::nullopt);
}

}  // namespace
}  // namespace tarn::registry
