// The licences each store keeps: rows as given, one revocation each, the
// live ones of a machine, walks in issue order across pages, and licences
// outliving their forgotten machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tarn_registry/registry.h"
#include "tarn_registry/test_stores.h"

namespace tarn::registry {
namespace {

class LicenceStoreTest : public ::testing::TestWithParam<Kind> {};

// revoked_at is left unset, and not_before equals the issue time. Callers change single fields
// afterwards where a test needs odd ones.
LicenceRow Licence(std::string id, std::optional<int64_t> machine,
                   std::string issued, std::optional<std::string> expires) {
  LicenceRow row;
  row.licence_id = std::move(id);
  row.machine_id = machine;
  row.label = "web-01";
  row.product = "Atlas";
  row.features = "{\"seats\":\"5\"}";
  row.issued_at = issued;
  row.not_before = issued;
  row.expires_at = std::move(expires);
  row.match = "any";
  row.key_id = "0123456789abcdef";
  // Reads row.licence_id because id was moved from above; the id in the text makes the files of
  // two licences differ.
  row.file = "-----BEGIN TARN LICENCE-----\n" + row.licence_id + "\n";
  return row;
}

// Padding with zeros to 32 digits makes text order the same as number order: Id(2) sorts before
// Id(10), while a bare "2" would sort after "10".
std::string Id(int n) {
  std::string id = std::to_string(n);
  return std::string(32 - id.size(), '0') + id;
}

// Walks all licences when machine is empty, else those of that machine, and keeps the order in
// which the store visits them, which the tests compare.
std::vector<std::string> IdsOf(Store& store, std::optional<int64_t> machine) {
  std::vector<std::string> ids;
  auto visit = [&](const LicenceRow& row) {
    ids.push_back(row.licence_id);
    return true;
  };
  auto walked =
      machine ? store.EachLicenceOf(*machine, visit) : store.EachLicence(visit);
  EXPECT_TRUE(walked.has_value()) << walked.error().message;
  return ids;
}

// Leaves web-01 with id 1 and web-02 with id 2, since the store numbers from the highest id plus
// one; the tests name machines by these numbers. A store that fails to open comes back null, which
// each caller checks.
std::unique_ptr<Store> WithMachines(const FreshStore& fresh) {
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  if (!store) return store;
  auto write = Transaction::Write(*store);
  EXPECT_TRUE(write.has_value());
  for (const char* label : {"web-01", "web-02"}) {
    EXPECT_TRUE(store->InsertMachine(
        MachineRow{0, label, {std::string("p-") + label, std::nullopt}, "t"}));
  }
  EXPECT_TRUE(write->Commit().has_value());
  return store;
}

TEST_P(LicenceStoreTest, RowsComeBackAndAreRevokedOnce) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = WithMachines(fresh);
  ASSERT_NE(store, nullptr);
  LicenceRow perpetual = Licence(Id(1), 1, "2026-01-01T00:00:00Z", {});
  // The length is given because the first byte is a NUL, at which a plain literal would end.
  perpetual.file += std::string("\0\xff", 2);
  perpetual.label = "l\xc3\xa9";
  perpetual.match = "all";
  const LicenceRow ends =
      Licence(Id(2), 1, "2026-02-01T00:00:00Z", "2027-01-01T00:00:00Z");
  const LicenceRow other = Licence(Id(3), 2, "2026-03-01T00:00:00Z", {});
  {
    auto write = Transaction::Write(*store);
    ASSERT_TRUE(write.has_value());
    // Id(2) goes in before Id(1), so the walk below shows issue order and not the order of
    // insertion. The cast gives the braced list one element type, as perpetual is not const.
    for (const LicenceRow* row :
         {&ends, static_cast<const LicenceRow*>(&perpetual), &other}) {
      auto inserted = store->InsertLicence(*row);
      ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
    }
    ASSERT_TRUE(write->Commit().has_value());
  }
  auto reader = OpenOrFail(fresh.db(), OpenMode::kRead);
  ASSERT_NE(reader, nullptr);
  {
    auto read = Transaction::Read(*reader);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(reader->FindLicence(Id(1)).value(), perpetual);
    // An unknown id is a success that holds no row, not an error.
    EXPECT_EQ(reader->FindLicence(Id(9)).value(), std::nullopt);
    EXPECT_EQ(IdsOf(*reader, std::nullopt),
              (std::vector<std::string>{Id(1), Id(2), Id(3)}));
    EXPECT_EQ(IdsOf(*reader, 1), (std::vector<std::string>{Id(1), Id(2)}));
    EXPECT_EQ(reader->Empty(), false);
  }

  struct Live {
    const char* now;
    std::vector<std::string> ids;
  };
  // Expired from the second expires_at names on.
  for (const Live& c : {Live{"2026-12-31T23:59:59Z", {Id(1), Id(2)}},
                        Live{"2027-01-01T00:00:00Z", {Id(1)}}}) {
    // Id(1) has no end and is in both lists; Id(3) is missing because it belongs to machine 2.
    auto live = store->LiveLicences(1, c.now);
    ASSERT_TRUE(live.has_value()) << live.error().message;
    std::vector<std::string> ids;
    for (const LicenceRow& row : *live) ids.push_back(row.licence_id);
    EXPECT_EQ(ids, c.ids) << c.now;
  }

  // The mark of the revocations moves with the first revocation only.
  EXPECT_EQ(store->Revoked(), (RevokedMark{0, std::nullopt}));
  auto write = Transaction::Write(*store);
  ASSERT_TRUE(write.has_value());
  // Only the first call changes the row: a second revocation and one of an unknown id both return
  // false without an error, and the June time stands.
  EXPECT_EQ(store->RevokeLicence(Id(1), "2026-06-01T00:00:00Z"), true);
  EXPECT_EQ(store->RevokeLicence(Id(1), "2026-07-01T00:00:00Z"), false);
  EXPECT_EQ(store->RevokeLicence(Id(9), "2026-07-01T00:00:00Z"), false);
  ASSERT_TRUE(write->Commit().has_value());
  EXPECT_EQ(store->Revoked(), (RevokedMark{1, "2026-06-01T00:00:00Z"}));
  EXPECT_EQ(store->FindLicence(Id(1)).value()->revoked_at,
            "2026-06-01T00:00:00Z");
  auto live = store->LiveLicences(1, "2026-12-01T00:00:00Z");
  ASSERT_TRUE(live.has_value());
  // Id(1) is perpetual but revoked, so only Id(2) is left, live until 2027.
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0], ends);
}

TEST_P(LicenceStoreTest, TakenIdsAndUnknownMachinesAreRefused) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = WithMachines(fresh);
  ASSERT_NE(store, nullptr);
  {
    auto write = Transaction::Write(*store);
    ASSERT_TRUE(write.has_value());
    ASSERT_TRUE(store->InsertLicence(Licence(Id(1), 1, "t", {})));
    ASSERT_TRUE(write->Commit().has_value());
  }
  // The first row reuses a taken id for a real machine, the second has a free id but names machine
  // 7, which does not exist. Each gets its own transaction, so one failure cannot hide the other.
  for (const LicenceRow& bad :
       {Licence(Id(1), 2, "t", {}), Licence(Id(2), 7, "t", {})}) {
    auto write = Transaction::Write(*store);
    ASSERT_TRUE(write.has_value());
    // Queued writes fail at the latest when committed.
    const bool failed =
        !store->InsertLicence(bad).has_value() || !write->Commit().has_value();
    EXPECT_TRUE(failed) << bad.licence_id;
  }
  EXPECT_EQ(IdsOf(*store, std::nullopt), std::vector<std::string>{Id(1)});
}

TEST_P(LicenceStoreTest, WalksGoInIssueOrderAcrossPages) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = WithMachines(fresh);
  ASSERT_NE(store, nullptr);
  constexpr int kLicences = 1234;  // more than a page, not a multiple
  std::vector<std::string> want;
  {
    auto write = Transaction::Write(*store);
    ASSERT_TRUE(write.has_value());
    // Issued in runs of three in one second: ordered by id within one.
    for (int i = 0; i < kLicences; ++i) {
      // Ids fall as times rise, so a walk ordered by id alone would fail. Rounds 0, 1 and 2 share
      // second 00 and give ids 1234, 1233 and 1232; round 3 gives 1231 in second 01.
      const int n = kLicences - i;
      char issued[32];
      std::snprintf(issued, sizeof issued, "2026-01-01T00:%02d:%02dZ",
                    i / 3 / 60, i / 3 % 60);
      ASSERT_TRUE(store->InsertLicence(Licence(Id(n), 1, issued, {})));
      want.push_back(Id(n));
    }
    ASSERT_TRUE(write->Commit().has_value());
  }
  // Puts each run of three in id order, 1232, 1233, 1234 first. As 1234 is 3 * 411 + 1, the last
  // run has one row, and min keeps its end inside the vector.
  for (size_t i = 0; i < want.size(); i += 3) {
    std::sort(
        want.begin() + static_cast<ptrdiff_t>(i),
        want.begin() + static_cast<ptrdiff_t>(std::min(i + 3, want.size())));
  }
  EXPECT_EQ(IdsOf(*store, std::nullopt), want);
  EXPECT_EQ(IdsOf(*store, 1), want);
  EXPECT_EQ(IdsOf(*store, 2), std::vector<std::string>{});
  int count = 0;
  // The visitor returns false on its 1100th row; stopping early still counts as success.
  ASSERT_TRUE(
      store->EachLicence([&](const LicenceRow&) { return ++count < 1100; })
          .has_value());
  EXPECT_EQ(count, 1100);
}

// A forgotten machine's licences stay, tied to no machine: a machine that
// takes its id later does not inherit them.
TEST_P(LicenceStoreTest, LicencesOutliveTheirForgottenMachine) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = WithMachines(fresh);
  ASSERT_NE(store, nullptr);
  auto write = Transaction::Write(*store);
  ASSERT_TRUE(write.has_value());
  // Machine 2 has the highest id, so forgetting it frees that number for the next machine.
  ASSERT_TRUE(store->InsertLicence(Licence(Id(1), 2, "t", {})));
  ASSERT_TRUE(store->RevokeLicence(Id(1), "t2").value());
  ASSERT_TRUE(store->ForgetLabel("web-02").value());
  ASSERT_TRUE(write->Commit().has_value());

  auto second = Transaction::Write(*store);
  ASSERT_TRUE(second.has_value());
  // Must come before web-01 is forgotten: with id 1 still the highest, the new machine gets 2, the
  // number the forgotten one had.
  auto again = store->InsertMachine(MachineRow{0, "web-03", {"p-3", {}}, "t"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 2);
  ASSERT_TRUE(store->ForgetLabel("web-01").value());
  ASSERT_TRUE(second->Commit().has_value());
  EXPECT_EQ(IdsOf(*store, 2), std::vector<std::string>{});
  auto kept = store->FindLicence(Id(1));
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ((*kept)->machine_id, std::nullopt);
  EXPECT_EQ((*kept)->revoked_at, "t2");
  // Nor does the list of revocations lose it: its mark stays.
  EXPECT_EQ(store->Revoked(), (RevokedMark{1, "t2"}));
  auto third = Transaction::Write(*store);
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(store->ForgetLabel("web-03").value());
  ASSERT_TRUE(third->Commit().has_value());
  // No machine left, but a licence: not empty, so no import into it.
  EXPECT_EQ(store->Empty(), false);
}

TARN_STORE_KINDS(LicenceStoreTest);

}  // namespace
}  // namespace tarn::registry
