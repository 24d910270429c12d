// The service's rows each store keeps: tokens found by digest and revoked
// once, the audit log in order across pages and from a time on, and the
// answers kept for retries, replaced under the same key, pruned by age and
// dropped past a token's cap.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn_registry/sql_statements.h"
#include "tarn_registry/test_stores.h"

namespace tarn::registry {
namespace {

class ServiceStoreTest : public ::testing::TestWithParam<Kind> {};

// Runs `write` in a write transaction and commits it.
template <typename F>
void Write(Store& store, F write) {
  auto transaction = Transaction::Write(store);
  ASSERT_TRUE(transaction.has_value()) << transaction.error().message;
  write();
  auto committed = transaction->Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().message;
}

TEST_P(ServiceStoreTest, TokensAreFoundByDigestAndRevokedOnce) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  // Digests are bytes: a zero and a high byte must survive.
  const TokenRow bot{"fleet-bot",
                     std::string("\0\xff", 2) + std::string(30, 'a'),
                     "enroll,check", "2026-01-01T00:00:00Z", std::nullopt};
  const TokenRow app{"app", std::string(32, 'b'), "check",
                     "2026-01-02T00:00:00Z", std::nullopt};
  Write(*store, [&] {
    EXPECT_TRUE(store->InsertToken(bot).has_value());
    EXPECT_TRUE(store->InsertToken(app).has_value());
  });
  EXPECT_EQ(store->FindToken(bot.digest).value(), bot);
  EXPECT_EQ(store->FindTokenNamed("app").value(), app);
  EXPECT_EQ(store->FindToken(std::string(32, 'c')).value(), std::nullopt);
  // A digest differing in case only is another digest.
  EXPECT_EQ(store->FindToken(std::string(32, 'B')).value(), std::nullopt);

  std::vector<std::string> names;
  ASSERT_TRUE(store->EachToken([&](const TokenRow& row) {
    names.push_back(row.name);
    return true;
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"app", "fleet-bot"}));

  Write(*store, [&] {
    EXPECT_EQ(store->RevokeToken("app", "t1"), true);
    EXPECT_EQ(store->RevokeToken("app", "t2"), false);
    EXPECT_EQ(store->RevokeToken("nobody", "t2"), false);
  });
  EXPECT_EQ(store->FindToken(app.digest).value()->revoked_at, "t1");

  // A name is taken for good, revoked or not.
  auto again = Transaction::Write(*store);
  ASSERT_TRUE(again.has_value());
  TokenRow twin = app;
  twin.digest = std::string(32, 'd');
  auto inserted = store->InsertToken(twin);
  if (inserted) inserted = again->Commit();
  EXPECT_FALSE(inserted.has_value());
}

TEST_P(ServiceStoreTest, AuditRowsComeInOrderFromATimeOn) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  // More than a page, so that the walk goes on after the first.
  const int count = kPage + 5;
  Write(*store, [&] {
    for (int i = 0; i < count; ++i) {
      AuditRow row;
      row.at = i < 10 ? "2026-01-01T00:00:00Z" : "2026-02-01T00:00:00Z";
      row.action = "enroll";
      row.subject = "web-" + std::to_string(i);
      row.detail = "new";
      row.token_name = "fleet-bot";
      row.remote = "127.0.0.1";
      row.request_id = "0123456789abcdef";
      ASSERT_TRUE(store->InsertAudit(row).has_value());
    }
  });
  std::vector<AuditRow> all, since;
  ASSERT_TRUE(store->EachAuditSince("", [&](const AuditRow& row) {
    all.push_back(row);
    return true;
  }));
  ASSERT_EQ(all.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(all[i].id, i + 1);
    EXPECT_EQ(all[i].subject, "web-" + std::to_string(i));
  }
  EXPECT_EQ(all[0].remote, "127.0.0.1");
  ASSERT_TRUE(
      store->EachAuditSince("2026-02-01T00:00:00Z", [&](const AuditRow& row) {
        since.push_back(row);
        return true;
      }));
  ASSERT_EQ(since.size(), static_cast<size_t>(count - 10));
  EXPECT_EQ(since.front().subject, "web-10");
}

TEST_P(ServiceStoreTest, AnswersAreKeptPerTokenAndKeyReplacedAndPruned) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  const IdempotentRow first{"fleet-bot",
                            "k1",
                            std::string(32, '\0'),
                            "2026-01-01T00:00:00Z",
                            200,
                            std::string("{\"results\":[]}\n\xff", 17)};
  IdempotentRow other = first;
  other.token_name = "app";
  other.status = 404;
  Write(*store, [&] {
    EXPECT_TRUE(store->PutIdempotent(first).has_value());
    EXPECT_TRUE(store->PutIdempotent(other).has_value());
  });
  EXPECT_EQ(store->FindIdempotent("fleet-bot", "k1").value(), first);
  EXPECT_EQ(store->FindIdempotent("app", "k1").value(), other);
  EXPECT_EQ(store->FindIdempotent("fleet-bot", "k2").value(), std::nullopt);

  IdempotentRow later = first;
  later.created_at = "2026-01-03T00:00:00Z";
  later.response = "{}";
  Write(*store, [&] {
    EXPECT_TRUE(store->PutIdempotent(later).has_value());
    EXPECT_TRUE(store->PruneIdempotent("2026-01-02T00:00:00Z").has_value());
  });
  EXPECT_EQ(store->FindIdempotent("fleet-bot", "k1").value(), later);
  EXPECT_EQ(store->FindIdempotent("app", "k1").value(), std::nullopt);
}

// A token's answers past the newest `bytes` of them lose their answer, the
// first kept first (whatever their keys and times), and keep their key and
// digest; another token's are not counted nor touched.
TEST_P(ServiceStoreTest, AnswersPastATokensCapAreDroppedFirstKeptFirst) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  auto row = [](std::string token, std::string key) {
    return IdempotentRow{std::move(token),
                         std::move(key),
                         std::string(32, 'd'),
                         "2026-01-01T00:00:00Z",
                         200,
                         std::string(100, 'x'),
                         AnswerForm::kDeflated};
  };
  // In the order kept.
  const std::vector<IdempotentRow> rows = {row("bot", "c"), row("app", "e"),
                                           row("bot", "a"), row("bot", "d"),
                                           row("bot", "b")};
  auto expect = [&](std::string_view dropped) {
    for (const IdempotentRow& r : rows) {
      SCOPED_TRACE(r.key);
      IdempotentRow expected = r;
      if (dropped.find(r.key) != std::string_view::npos) {
        expected.form = AnswerForm::kDropped;
        expected.response.clear();
      }
      EXPECT_EQ(store->FindIdempotent(r.token_name, r.key).value(), expected);
    }
  };
  Write(*store, [&] {
    for (const IdempotentRow& r : rows) {
      EXPECT_TRUE(store->PutIdempotent(r).has_value());
    }
    // Room for two and a half.
    EXPECT_TRUE(store->CapIdempotent("bot", 250).has_value());
  });
  expect("ca");
  // Under the newest one's size, all go; the dropped count for nothing.
  Write(*store,
        [&] { EXPECT_TRUE(store->CapIdempotent("bot", 150).has_value()); });
  expect("cad");
  Write(*store,
        [&] { EXPECT_TRUE(store->CapIdempotent("bot", 99).has_value()); });
  expect("cadb");
}

TARN_STORE_KINDS(ServiceStoreTest);

}  // namespace
}  // namespace tarn::registry
