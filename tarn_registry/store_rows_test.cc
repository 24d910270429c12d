// What each store must keep of the rows it is given, one list of tests run
// against both: bytes as received, elements found in any ASCII case, walks
// in order across pages, and stores that reading or updating never make.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn_registry/batch_view.h"
#include "tarn_registry/registry.h"
#include "tarn_registry/test_stores.h"

namespace tarn::registry {
namespace {

const Elements kM1{"4c4c4544-0042-3510-8053-b7c04f4e3232", "00:1a:2b:3c:4d:5e",
                   "10.0.0.2", "203.0.113.7"};

class StoreTest : public ::testing::TestWithParam<Kind> {};

TEST_P(StoreTest, RowsComeBackByteForByte) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  // Holds a NUL and a byte above 127, with the length given so that the literal does not end at
  // the NUL. A store that treated elements as C strings would keep only "ab".
  const Identity odd{std::string("ab\0\xff", 4), std::nullopt};
  auto write = Transaction::Write(*store);
  ASSERT_TRUE(write.has_value()) << write.error().message;
  auto a = store->InsertMachine(
      MachineRow{0, "l\xc3\xa9", odd, "2026-01-01T00:00:00Z"});
  ASSERT_TRUE(a.has_value()) << a.error().message;
  auto b = store->InsertMachine(
      MachineRow{0, "b", {std::nullopt, "00:1a:2b:3c:4d:5e"}, "t"});
  ASSERT_TRUE(b.has_value()) << b.error().message;
  // The fields carry bytes that are easily lost: NULs, bytes that are not UTF-8, and an empty
  // hardware address. The lengths given with the literals count the NULs within them.
  ObservationRow observation{
      0,
      *a,
      "t1",
      "new",
      std::string("co\0de\xfe", 6),
      {std::string("ab\0\xff", 4), "", std::string("\x01\x80", 2),
       std::string("x\0y", 3)},
      std::string("k\xff.key", 6),
      "w1,w2",
      ""};
  auto o = store->InsertObservation(observation);
  ASSERT_TRUE(o.has_value()) << o.error().message;
  ASSERT_TRUE(write->Commit().has_value());

  // Another connection sees the same bytes.
  auto reader = OpenOrFail(fresh.db(), OpenMode::kRead);
  ASSERT_NE(reader, nullptr);
  // Only the first machine matches. The second has no product id, and the probe's missing hardware
  // address matches nothing, not even the one stored there.
  auto found = reader->FindSharing(odd);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].identity, odd);
  EXPECT_EQ((*found)[0].label, "l\xc3\xa9");
  // The row went in with id 0; it takes the id the store gave it so that whole rows can be
  // compared.
  observation.id = *o;
  EXPECT_EQ(reader->LastObservation(*a).value(), observation);
  // An empty element is no NULL: it matches nothing.
  EXPECT_EQ(reader->FindSharing(Identity{"", std::nullopt})->size(), 0u);
  auto by_hardware =
      reader->FindSharing(Identity{std::nullopt, "00:1a:2b:3c:4d:5e"});
  ASSERT_TRUE(by_hardware.has_value()) << by_hardware.error().message;
  ASSERT_EQ(by_hardware->size(), 1u);
  EXPECT_EQ((*by_hardware)[0].label, "b");
  EXPECT_EQ((*by_hardware)[0].identity.product_id, std::nullopt);
}

TEST_P(StoreTest, ElementsAreFoundInAnyAsciiCaseAndKeptAsReceived) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  // Letters in both elements are upper case, around a NUL and the byte 0xc9, which is not ASCII
  // and so must not be folded.
  const Identity caps{std::string("AB\0\xc9Z", 5), "00:1A:2B:3C:4D:5E"};
  auto write = Transaction::Write(*store);
  ASSERT_TRUE(write.has_value()) << write.error().message;
  ASSERT_TRUE(store->InsertMachine(MachineRow{0, "a", caps, "t"}));
  ASSERT_TRUE(write->Commit().has_value());

  struct Probe {
    Identity probe;
    bool found;
  };
  // The probes vary ASCII case, the byte 0xc9 against 0xe9, text cut at the NUL, and the last
  // digit of the address. The cut one would match in a store that compares only up to a NUL.
  const std::vector<Probe> probes = {
      {{std::string("ab\0\xc9z", 5), std::nullopt}, true},
      {{std::string("aB\0\xc9Z", 5), std::nullopt}, true},
      {{std::nullopt, "00:1a:2b:3c:4d:5e"}, true},
      // Latin-1's e-acute is no E-acute: ASCII case only.
      {{std::string("ab\0\xe9z", 5), std::nullopt}, false},
      {{std::string("ab", 2), std::nullopt}, false},
      {{std::nullopt, "00:1a:2b:3c:4d:5f"}, false},
  };
  auto reader = OpenOrFail(fresh.db(), OpenMode::kRead);
  ASSERT_NE(reader, nullptr);
  for (const Probe& c : probes) {
    SCOPED_TRACE(
        c.probe.product_id.value_or(c.probe.hardware_address.value_or("")));
    auto found = reader->FindSharing(c.probe);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    ASSERT_EQ(found->size(), c.found ? 1u : 0u);
    if (c.found) {
      EXPECT_EQ((*found)[0].identity, caps);
    }
  }
}

// duplicates: the walk brings exactly the machines sharing an element in
// any ASCII case, and the groups are joined through chains of them.
TEST_P(StoreTest, DuplicatesAreGroupedInOneWalk) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  using O = std::optional<std::string>;
  // Machines 1 and 3 share nothing directly; 2 joins them, by product id to 1 and by hardware
  // address to 3. The numbers in the notes are the ids, which hold only while the rows go into an
  // empty store in this order.
  const std::vector<std::pair<O, O>> machines = {
      {"P-1", "h-1"},                // 1: product of 2
      {"p-1", "h-2"},                // 2: hardware of 3
      {"p-3", "H-2"},                // 3
      {"p-4", "h-4"},                // 4: nothing shared
      {std::nullopt, "h-5"},         // 5: hardware of 6
      {std::nullopt, "h-5"},         // 6
      {std::nullopt, std::nullopt},  // 7, 8: NULL is no shared value
      {std::nullopt, std::nullopt},
      {"\xc9", "h-9"},  // 9, 10: not letters to ASCII
      {"\xe9", "h-10"},
  };
  auto write = Transaction::Write(*store);
  ASSERT_TRUE(write.has_value()) << write.error().message;
  for (size_t i = 0; i < machines.size(); ++i) {
    ASSERT_TRUE(
        store->InsertMachine(MachineRow{0,
                                        "m" + std::to_string(i + 1),
                                        {machines[i].first, machines[i].second},
                                        "t"}));
  }
  ASSERT_TRUE(write->Commit().has_value());

  auto reader = OpenOrFail(fresh.db(), OpenMode::kRead);
  ASSERT_NE(reader, nullptr);
  auto read = Transaction::Read(*reader);
  ASSERT_TRUE(read.has_value());
  std::vector<int64_t> walked;
  ASSERT_TRUE(reader
                  ->EachSharingMachine([&](const MachineRow& m) {
                    walked.push_back(m.id);
                    return true;
                  })
                  .has_value());
  // 4 shares nothing, 7 and 8 have no values to share, and 9 and 10 differ outside ASCII, so the
  // walk skips all five.
  EXPECT_EQ(walked, (std::vector<int64_t>{1, 2, 3, 5, 6}));
  auto groups = Duplicates(*reader);
  ASSERT_TRUE(groups.has_value()) << groups.error().message;
  std::vector<std::string> seen;
  for (const SharedGroup& group : *groups) {
    std::string line;
    for (const MachineRow& m : group.machines) line += m.label + " ";
    for (const std::string& p : group.product_ids) line += "p:" + p + " ";
    for (const std::string& h : group.hardware_addresses) line += "h:" + h;
    seen.push_back(line);
  }
  // Only shared values are listed: h-1 and p-3, each held by one machine, are missing. The
  // spelling is that of the first machine holding the value, P-1 from m1 and h-2 from m2.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"m1 m2 m3 p:P-1 h:h-2", "m5 m6 h:h-5"}));
}

TEST_P(StoreTest, WholeTablesAreVisitedInOrderAcrossPages) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  constexpr int kMachines = 2345;  // more than a page of rows, not a multiple
  {
    auto write = Transaction::Write(*store);
    ASSERT_TRUE(write.has_value());
    for (int i = 1; i <= kMachines; ++i) {
      auto id = store->InsertMachine(MachineRow{
          0, "m" + std::to_string(i), {std::to_string(i), std::nullopt}, "t"});
      ASSERT_TRUE(id.has_value()) << id.error().message;
      // The store was empty, so ids run from 1 in step with i, and the walks below rely on that.
      ASSERT_EQ(*id, i);
      ObservationRow o;
      // Odd rounds observe their own machine, even ones machine 2: rounds 2, 4 and 6 all go to it.
      // Each round inserts one observation, so observation ids equal i as well.
      o.machine_id = i % 2 == 0 ? 2 : i;
      o.event = "new";
      ASSERT_TRUE(store->InsertObservation(o).has_value());
    }
    ASSERT_TRUE(write->Commit().has_value());
  }
  auto read = Transaction::Read(*store);
  ASSERT_TRUE(read.has_value());
  int64_t last = 0;
  int count = 0;
  // Expecting last + 1 each time catches a row lost, repeated or out of order where one page ends
  // and the next begins.
  ASSERT_TRUE(store
                  ->EachMachine([&](const MachineRow& m) {
                    EXPECT_EQ(m.id, last + 1);
                    last = m.id;
                    return ++count < kMachines;
                  })
                  .has_value());
  EXPECT_EQ(count, kMachines);
  // With its latest observation: machine 2 holds every even one, the last
  // being observation kMachines - 1; the other even machines hold none.
  last = 0;
  count = 0;
  ASSERT_TRUE(
      store
          ->EachMachineWithLast(
              [&](const MachineRow& m, const std::optional<ObservationRow>& o) {
                EXPECT_EQ(m.id, last + 1);
                last = m.id;
                ++count;
                // 0 stands for no observation, as ids start at 1. Machine 7 expects observation 7,
                // machine 2 expects 2344 and machine 4 expects 0.
                const int64_t want = m.id == 2       ? kMachines - 1
                                     : m.id % 2 == 1 ? m.id
                                                     : 0;
                EXPECT_EQ(o ? o->id : 0, want) << "machine " << m.id;
                if (o) {
                  EXPECT_EQ(o->machine_id, m.id);
                }
                return true;
              })
          .has_value());
  EXPECT_EQ(count, kMachines);
  count = 0;
  ASSERT_TRUE(store
                  ->EachObservationOf(2,
                                      [&](const ObservationRow& o) {
                                        EXPECT_EQ(o.machine_id, 2);
                                        ++count;
                                        return true;
                                      })
                  .has_value());
  // 2345 / 2 rounds down to 1172, the number of even rounds from 2 to 2344.
  EXPECT_EQ(count, kMachines / 2);
  // A visitor that stops, stops the walk.
  count = 0;
  ASSERT_TRUE(store
                  ->EachObservation(
                      [&](const ObservationRow&) { return ++count < 1500; })
                  .has_value());
  EXPECT_EQ(count, 1500);
}

TEST_P(StoreTest, ReadingNeverCreatesTheRegistry) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  {
    // Opening for reading succeeds where no registry is, and the store then answers as an empty
    // one would.
    auto reader = OpenOrFail(fresh.db(), OpenMode::kRead);
    ASSERT_NE(reader, nullptr);
    auto read = Transaction::Read(*reader);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(reader->Empty(), true);
    EXPECT_EQ(reader->FindLabel("a").value(), std::nullopt);
    auto check = Check(*reader, kM1, Match::kAny);
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->decision.verdict, Verdict::kUnknown);
    // A write must not begin on a store opened for reading.
    EXPECT_FALSE(Transaction::Write(*reader).has_value());
  }
  EXPECT_FALSE(fresh.Made());
  // A writer finds it empty and makes the registry now.
  auto writer = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->Empty(), true);
  EXPECT_TRUE(fresh.Made());
}

// An update (a removal) writes into a registry that is there, and makes
// none where there is none: in no file, and in an empty one.
TEST_P(StoreTest, UpdatingMakesNoRegistry) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  // A file of no bytes is a valid SQLite database without tables, so an updater can open it.
  if (GetParam() == Kind::kSqlite) {
    tarn::testing::WriteFile(fresh.db(), "", 0600);
  }
  // The second round opens what the first left after its commit, and must find as little there.
  for (int round = 0; round < 2; ++round) {
    auto updater = OpenOrFail(fresh.db(), OpenMode::kUpdate);
    ASSERT_NE(updater, nullptr);
    auto write = Transaction::Write(*updater);
    ASSERT_TRUE(write.has_value()) << write.error().message;
    // With no registry there is no label to forget, which is false and not an error.
    EXPECT_EQ(updater->ForgetLabel("a"), false);
    // Nothing to add to either: refused, not written, never a crash.
    EXPECT_FALSE(
        updater->InsertMachine(MachineRow{0, "a", {"p", std::nullopt}, "t"}));
    // The refused insert does not spoil the transaction: it still commits, with nothing written.
    EXPECT_TRUE(write->Commit().has_value());
    EXPECT_FALSE(fresh.Made());
  }
  {
    // Once a writer has made the registry and enrolled a machine, the same kind of updater as
    // above can remove it. The scope closes the writer first.
    auto writer = OpenOrFail(fresh.db(), OpenMode::kWrite);
    ASSERT_NE(writer, nullptr);
    auto write = Transaction::Write(*writer);
    ASSERT_TRUE(write.has_value());
    ASSERT_TRUE(Enroll(*writer, "a", Received{"code", kM1, "k", ""}, {},
                       "2026-12-17T00:00:00Z")
                    .has_value());
    ASSERT_TRUE(write->Commit().has_value());
  }
  auto updater = OpenOrFail(fresh.db(), OpenMode::kUpdate);
  ASSERT_NE(updater, nullptr);
  auto write = Transaction::Write(*updater);
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(updater->ForgetLabel("a"), true);
  ASSERT_TRUE(write->Commit().has_value());
  auto reader = OpenOrFail(fresh.db(), OpenMode::kRead);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->Empty(), true);
}

TEST_P(StoreTest, ForgettingRemovesTheObservationsToo) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  Received received{"code",
                    {"4c4c4544-0042-3510-8053-b7c04f4e3232",
                     "00:1a:2b:3c:4d:5e", "10.0.0.2", "203.0.113.7"},
                    "k",
                    ""};
  {
    auto write = Transaction::Write(*store);
    ASSERT_TRUE(write.has_value());
    auto first = Enroll(*store, "a", received, {}, "t1");
    // Only the internal address differs, so the second enrolment is of a machine already seen,
    // with this one change to report.
    received.elements.internal_address = "10.0.0.3";
    auto again = Enroll(*store, "a", received, {}, "t2");
    ASSERT_TRUE(first && again);
    EXPECT_EQ(again->decision.verdict, Verdict::kSeen);
    EXPECT_EQ(again->changed, kInternalAddress);
    ASSERT_TRUE(write->Commit().has_value());
  }
  {
    // Undone when the transaction goes without a commit.
    auto write = Transaction::Write(*store);
    ASSERT_TRUE(write.has_value());
    // Returns true, yet the block ends without Commit, so the removal is rolled back and the
    // machine is still there below.
    ASSERT_TRUE(store->ForgetLabel("a").value());
  }
  EXPECT_FALSE(store->Empty().value());
  auto write = Transaction::Write(*store);
  ASSERT_TRUE(write.has_value());
  EXPECT_TRUE(store->ForgetLabel("a").value());
  // The second call finds nothing: the transaction sees its own removal before it commits.
  EXPECT_FALSE(store->ForgetLabel("a").value());
  ASSERT_TRUE(write->Commit().has_value());
  EXPECT_TRUE(store->Empty().value());
}

// What a batch reads at once: the machines its labels and elements find,
// in any ASCII case, each with its latest observation, and nothing else.
TEST_P(StoreTest, ABatchFindsAtOnceWhatItsLookupsWouldFind) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  auto write = Transaction::Write(*store);
  ASSERT_TRUE(write.has_value());
  // a can be found by product id alone, b by hardware address alone and c through its label; d
  // answers to no key below and must stay out.
  auto a = store->InsertMachine({0, "a", {"4C4C4544-AAAA", std::nullopt}, "t"});
  auto b =
      store->InsertMachine({0, "b", {std::nullopt, "00:1A:2B:3C:4D:5E"}, "t"});
  auto c = store->InsertMachine({0, "c", {"other", "02:00:00:00:00:09"}, "t"});
  auto d = store->InsertMachine({0, "d", {"unrelated", std::nullopt}, "t"});
  ASSERT_TRUE(a && b && c && d);
  // Two observations of b, so that the walk must pick the later one, code2; a and c have none.
  ObservationRow first{0, *b, "t1", "new", "code1", kM1, "k", "", ""};
  ObservationRow last = first;
  last.observed_at = "t2";
  last.code = "code2";
  ASSERT_TRUE(store->InsertObservation(first) &&
              store->InsertObservation(last));
  ASSERT_TRUE(write->Commit().has_value());

  auto read = Transaction::Read(*store);
  ASSERT_TRUE(read.has_value());
  LookupKeys keys{
      {"c", "nobody"}, {"4c4c4544-aaaa", "\x00"}, {"00:1a:2b:3c:4d:5e"}};
  std::string found;
  auto visited = store->EachMachineFor(
      keys, [&](const MachineRow& m, const std::optional<ObservationRow>& o) {
        found += m.label + "=" + (o ? o->code : "none") + " ";
        return true;
      });
  ASSERT_TRUE(visited.has_value()) << visited.error().message;
  // Machines come in id order, though c's label is the first key, and a key that finds nothing,
  // such as nobody, adds no entry.
  EXPECT_EQ(found, "a=none b=code2 c=none ");

  // Ended by hand, as read stays in scope to the end of the test and a write on the same store
  // follows.
  ASSERT_TRUE(read->Commit().has_value());

  // Answered from memory, then as the batch changes the machine.
  auto batch = Transaction::Write(*store);
  ASSERT_TRUE(batch.has_value());
  BatchView view(*store);
  // Load must come before the lookups, which draw on the machines it brought in.
  ASSERT_TRUE(view.Load(keys).has_value());
  auto sharing = view.FindSharing({"4C4C4544-aaaa", std::nullopt});
  ASSERT_TRUE(sharing.has_value());
  ASSERT_EQ(sharing->size(), 1u);
  EXPECT_EQ((*sharing)[0].label, "a");
  // Takes a's product id away and gives it b's hardware address. The view must show both at once:
  // the old product id finds nobody, the address now finds a and b. The batch is never committed,
  // so the store keeps the old rows.
  ASSERT_TRUE(view.SetIdentity(*a, {std::nullopt, "00:1a:2b:3c:4d:5e"}));
  EXPECT_TRUE(view.FindSharing({"4c4c4544-aaaa", std::nullopt})->empty());
  EXPECT_EQ(view.FindSharing({std::nullopt, "00:1a:2b:3c:4d:5e"})->size(), 2u);
}

TARN_STORE_KINDS(StoreTest);

}  // namespace
}  // namespace tarn::registry
