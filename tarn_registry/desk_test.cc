// The desk's writes over an SQLite store: each once, with its audit row.

#include "tarn_registry/desk.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tarn_licence/limits.h"
#include "tarn_licence/utc_time.h"
#include "tarn_licence/verdict.h"
#include "tarn_registry/open_store.h"
#include "tests/util/test_util.h"

namespace tarn::registry {
namespace {

// Gives each test a store of its own in a scratch directory, a fresh signing key and one enrolled
// machine, web-01. Tests call the desk's writing functions through Written, which supplies the
// write transaction they expect from their caller, and then compare the store's rows and
// AuditActions with what should have been written.
class DeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenAnyStore(scratch_.path() + "/m.db", OpenMode::kWrite);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = std::move(*opened);
    // A throwaway key: what it signs is read back only here.
    EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ASSERT_NE(made, nullptr);
    key_.emplace(licence::PkeyHandle(made));
    Enroll("web-01", "p-web-01");
  }

  // What `write` did, committed.
  template <typename F>
  auto Written(F write) {
    // The transaction must be open before `write` runs. A refusal is a value and not an error, so
    // it is committed like a success: a row written before refusing would show up in the test's
    // checks. EXPECT is used because a failing ASSERT returns without a value, which a function
    // with a result cannot do.
    auto transaction = Transaction::Write(*store_);
    EXPECT_TRUE(transaction.has_value());
    auto result = write();
    EXPECT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(transaction->Commit().has_value());
    return *result;
  }

  // A machine enrolled as `label`, known by its product id alone.
  void Enroll(const std::string& label, const std::string& product_id) {
    // It opens and commits a transaction of its own, so it is called outside Written.
    auto transaction = Transaction::Write(*store_);
    ASSERT_TRUE(transaction.has_value());
    MachineRow machine;
    machine.label = label;
    machine.identity.product_id = product_id;
    machine.enrolled_at = "t";
    ASSERT_TRUE(store_->InsertMachine(machine));
    ASSERT_TRUE(transaction->Commit().has_value());
  }

  // One text for each audit row, such as "token-add ci [check,read] by ops". Comparing the whole
  // list catches a row too many as well as one missing or out of order.
  std::vector<std::string> AuditActions() {
    std::vector<std::string> actions;
    EXPECT_TRUE(store_->EachAuditSince("", [&](const AuditRow& row) {
      actions.push_back(row.action + " " + row.subject + " [" + row.detail +
                        "] by " + row.token_name);
      return true;
    }));
    return actions;
  }

  tarn::testing::ScratchDir scratch_;
  std::unique_ptr<Store> store_;
  std::optional<licence::PrivateKey> key_;
  // The first value is the token name that AuditActions shows after "by".
  const Actor actor_{"ops", "192.0.2.1", "r-1"};
};

// The terms go through CheckTerms, as IssueLicence requires, at the real time. The id, key id and
// label are left for IssueLicence to fill in.
licence::Licence ThirtyDays() {
  LicenceTerms terms;
  terms.product = "tarn-pro";
  terms.days = "30";
  return CheckTerms(terms, std::time(nullptr)).value();
}

TEST_F(DeskTest, ATokenIsMadeOnceAndRevokedOnce) {
  const AddedToken added = Written([&] {
    return AddToken(*store_, "ci", kScopeCheck | kScopeRead, actor_, "t0");
  });
  ASSERT_FALSE(added.taken);
  EXPECT_EQ(added.row.scopes, "check,read");
  EXPECT_EQ(added.row.created_at, "t0");
  // Only the digest is kept: the secret lets its holder in.
  EXPECT_EQ(store_->FindToken(TokenDigest(added.secret)).value(), added.row);

  // The second call asks for other scopes at another time, so the row it returns shows that the
  // first token was kept unchanged.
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
  // The steps build on each other in one store: the second revocation, at t3, must still answer
  // t2.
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
  // Five calls leave two rows: the name already taken, the repeated revocation and the unknown
  // name write none.
  EXPECT_EQ(AuditActions(),
            (std::vector<std::string>{"token-add ci [check,read] by ops",
                                      "token-revoke ci [] by ops"}));
}

TEST_F(DeskTest, ALicenceIsIssuedRecordedAndRevokedOnce) {
  const Issued issued = Written([&] {
    return IssueLicence(*store_, "web-01", ThirtyDays(), false, *key_, actor_);
  });
  ASSERT_EQ(issued.outcome, IssueOutcome::kIssue);
  const std::string& id = issued.row.licence_id;
  EXPECT_EQ(issued.row.label, "web-01");
  EXPECT_EQ(store_->FindLicence(id).value(), issued.row);
  // The file recorded is the licence signed, not some other.
  std::vector<licence::PublicKey> ring;
  ring.push_back(licence::PublicKeyOf(*key_).value());
  const auto signed_file = licence::VerifyLicence(issued.row.file, ring);
  ASSERT_TRUE(signed_file.has_value()) << signed_file.error().message;
  EXPECT_EQ(signed_file->licence_id, id);

  struct Step {
    std::string now;
    RevokeOutcome outcome;
    std::string revoked_at;
  };
  for (const Step& step : std::vector<Step>{
           {"t2", RevokeOutcome::kRevoked, "t2"},
           {"t3", RevokeOutcome::kAlreadyRevoked, "t2"},
       }) {
    const Revocation revoked =
        Written([&] { return RevokeLicence(*store_, id, actor_, step.now); });
    EXPECT_EQ(revoked.outcome, step.outcome) << step.now;
    EXPECT_EQ(revoked.revoked_at, step.revoked_at) << step.now;
    // The stored row is read as well as the answer, since a repeated call could report t2 and
    // still have overwritten it with t3.
    EXPECT_EQ(store_->FindLicence(id).value()->revoked_at, "t2") << step.now;
  }
  EXPECT_EQ(AuditActions(), (std::vector<std::string>{
                                "licence-issue " + id + " [web-01] by ops",
                                "licence-revoke " + id + " [] by ops"}));
}

// Refused, with the machine there or not, nothing is written: not the
// licence, not its audit row.
TEST_F(DeskTest, ARefusedLicenceWritesNothing) {
  // web-02 has the product id of web-01, so a licence for web-01 is refused although it was
  // enrolled first. db-01 shares nothing, which lets its case get past DecideIssue to the size
  // check.
  Enroll("web-02", "p-web-01");
  Enroll("db-01", "p-db-01");
  // Features enough that the file is over what a host reads.
  licence::Licence too_large = ThirtyDays();
  // The values alone come to 64 * 1000 = 64000 bytes, before names and signature.
  for (int i = 0; i < 64; ++i) {
    too_large.features["f" + std::to_string(i)] = std::string(1000, 'v');
  }
  struct Case {
    std::string label;
    licence::Licence terms;
    IssueOutcome outcome;
  };
  for (const Case& c : std::vector<Case>{
           {"nobody", ThirtyDays(), IssueOutcome::kNotEnrolled},
           {"web-01", ThirtyDays(), IssueOutcome::kSharesElement},
           {"db-01", too_large, IssueOutcome::kTooLarge},
       }) {
    const Issued issued = Written([&] {
      return IssueLicence(*store_, c.label, c.terms, false, *key_, actor_);
    });
    EXPECT_EQ(issued.outcome, c.outcome) << c.label;
    EXPECT_FALSE(issued.refusal.empty()) << c.label;
  }
  // Written committed each case, so an empty store here means that nothing was written, not that
  // it was rolled back.
  size_t licences = 0;
  EXPECT_TRUE(store_->EachLicence([&](const LicenceRow&) {
    ++licences;
    return true;
  }));
  EXPECT_EQ(licences, 0u);
  EXPECT_TRUE(AuditActions().empty());
}

TEST_F(DeskTest, ALicenceIdNeverIssuedIsNotRevoked) {
  // An unknown id is an answer and not an error, so the check inside Written passes.
  const Revocation revoked = Written([&] {
    return RevokeLicence(*store_, std::string(32, 'a'), actor_, "t0");
  });
  EXPECT_EQ(revoked.outcome, RevokeOutcome::kNotFound);
  EXPECT_TRUE(AuditActions().empty());
}

// A revoked licence stays listed until a host could no longer take it:
// expired by more than the clock slack a host allows.
TEST_F(DeskTest, TheListLeavesOffLicencesExpiredBeyondTheClockSlack) {
  const int64_t now = 1767225600;  // 2026-01-01T00:00:00Z
  struct Row {
    char id;
    std::optional<int64_t> expires_at;
    bool revoked;
    bool listed;
  };
  // A licence leaves at its expiry plus the slack. For the third that is now + 1, so it is still
  // listed; for the fourth it is `now` itself, so it is off. The first never expires, and the
  // sixth is left out because it was not revoked.
  const std::vector<Row> rows = {
      {'1', std::nullopt, true, true},
      {'2', now + 86400, true, true},
      {'3', now - licence::kClockSlack + 1, true, true},
      {'4', now - licence::kClockSlack, true, false},
      {'5', now - 86400, true, false},
      {'6', now + 86400, false, false},
  };
  std::vector<std::string> listed;
  for (const Row& r : rows) {
    LicenceRow row;
    row.licence_id = std::string(32, r.id);
    row.label = "web-01";
    row.issued_at = row.not_before = "2025-01-01T00:00:00Z";
    if (r.expires_at) row.expires_at = licence::FormatTime(*r.expires_at);
    if (r.revoked) row.revoked_at = "2025-06-01T00:00:00Z";
    Written([&] { return store_->InsertLicence(row); });
    // The ids rise from row to row, so this order is the sorted one that SignedRevocations gives.
    if (r.listed) listed.push_back(row.licence_id);
  }
  const SignedList list = SignedRevocations(*store_, *key_, now).value();
  ASSERT_TRUE(list.refusal.empty()) << list.refusal;
  std::vector<licence::PublicKey> ring;
  ring.push_back(licence::PublicKeyOf(*key_).value());
  const auto read = licence::VerifyRevocations(list.file, ring);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->issued_at, now);
  EXPECT_EQ(read->revoked, listed);
  // The third is the first to leave: a second from now.
  EXPECT_EQ(list.next_change, now + 1);
}

TEST_F(DeskTest, NoListIsSignedThatAHostWouldRefuse) {
  const int64_t now = 1767225600;
  // One transaction holds all the inserts; Written would commit each row separately.
  auto write = Transaction::Write(*store_);
  ASSERT_TRUE(write.has_value());
  // Counting from 0 up to and including the limit makes one licence too many: 100001. None has an
  // expiry, so all of them stay listed.
  for (size_t i = 0; i <= licence::kMaxRevoked; ++i) {
    LicenceRow row;
    // Room for 32 hexadecimal digits and the closing zero byte. Each number gives an id of its
    // own: 10 becomes 31 zeros and an "a".
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032zx", i);
    row.licence_id = hex;
    row.issued_at = row.not_before = "2025-01-01T00:00:00Z";
    row.revoked_at = "2025-06-01T00:00:00Z";
    ASSERT_TRUE(store_->InsertLicence(row).has_value());
  }
  ASSERT_TRUE(write->Commit().has_value());
  const SignedList list = SignedRevocations(*store_, *key_, now).value();
  EXPECT_TRUE(list.file.empty());
  // The numbers are spelled out, so a change of kMaxRevoked has to be made here too.
  EXPECT_EQ(list.refusal,
            "100001 revoked licences have not expired, more than the 100000 "
            "a host reads in one list; no list signed");
}

TEST(AuditSinceTest, ADateIsItsFirstSecond) {
  EXPECT_EQ(AuditSince("2026-12-18"), "2026-12-18T00:00:00Z");
  EXPECT_EQ(AuditSince("2026-12-18T10:11:12Z"), "2026-12-18T10:11:12Z");
  // Ten characters long, this is completed like a date and then refused by ParseTime, as there is
  // no day 32. "yesterday" has nine and is parsed as it stands.
  EXPECT_EQ(AuditSince("2026-12-32"), std::nullopt);
  EXPECT_EQ(AuditSince("yesterday"), std::nullopt);
  EXPECT_EQ(AuditSince(""), std::nullopt);
}

}  // namespace
}  // namespace tarn::registry
