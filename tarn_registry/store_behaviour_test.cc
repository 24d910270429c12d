// The registry's behaviour, one list of cases run against both stores: the
// verdicts of each step, and the rows left behind, which must be the same
// in an SQLite file and in a PostgreSQL database.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tarn_registry/open_store.h"
#include "tarn_registry/registry.h"
#include "tarn_registry/test_stores.h"

namespace tarn::registry {

using tarn::testing::PgServer;

PgServer* SharedPg(std::string* why) {
  static std::string error;
  static std::unique_ptr<PgServer> server = [] {
    auto started = PgServer::Start();
    if (!started) {
      error = started.error();
      return std::unique_ptr<PgServer>();
    }
    return std::move(*started);
  }();
  if (!server && why != nullptr) *why = error;
  return server.get();
}

std::string FreshPgDatabase() {
  static int next = 0;
  std::string why;
  PgServer* server = SharedPg(&why);
  if (server == nullptr) {
    ADD_FAILURE() << "no PostgreSQL server: " << why;
    return "";
  }
  const std::string name = "case_" + std::to_string(++next);
  if (!server->CreateDatabase(name)) {
    ADD_FAILURE() << "cannot create database " << name;
    return "";
  }
  return server->SocketUri(name);
}

FreshStore::FreshStore(Kind kind) : kind_(kind) {
  db_ = kind == Kind::kSqlite ? scratch_.path() + "/machines.db"
                              : FreshPgDatabase();
}

bool FreshStore::Made() const {
  if (kind_ == Kind::kSqlite) {
    struct stat info {};
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      if (::stat((db_ + suffix).c_str(), &info) == 0) return true;
    }
    return ::stat(db_.c_str(), &info) == 0 && info.st_size > 0;
  }
  auto tables =
      SharedPg(nullptr)->Psql(db_.substr(db_.rfind('/') + 1),
                              "SELECT count(*) FROM information_schema.tables"
                              " WHERE table_schema = current_schema()");
  EXPECT_TRUE(tables.has_value()) << tables.error();
  return !tables || *tables != "0\n";
}

namespace {

constexpr char kPid1[] = "4c4c4544-0042-3510-8053-b7c04f4e3232";
constexpr char kPid2[] = "8a2b3c4d-0000-1111-2222-333344445555";
constexpr char kHw1[] = "00:1a:2b:3c:4d:5e";
constexpr char kHw2[] = "00:1a:2b:3c:4d:5f";
constexpr char kHw3[] = "00:50:56:01:02:03";

const Elements kM1{kPid1, kHw1, "10.0.0.2", "203.0.113.7"};
const Elements kM1Readdressed{kPid1, kHw1, "10.0.0.9", "203.0.113.7"};
const Elements kM1NewCard{kPid1, kHw3, "10.0.0.2", "203.0.113.7"};
const Elements kM2{kPid2, kHw2, "10.0.0.3", "203.0.113.8"};
// The product identifier of one, the network card of the other.
const Elements kClone{kPid1, kHw2, "10.0.0.4", "203.0.113.9"};
const Elements kNoIdentity{"error", "02:00:00:00:00:01", "10.0.0.5", ""};
const Elements kHw1Only{"error", kHw1, "10.0.0.6", ""};
// kM1 as a tool that writes capitals gives it.
const Elements kM1Caps{"4C4C4544-0042-3510-8053-B7C04F4E3232",
                       "00:1A:2B:3C:4D:5E", "10.0.0.2", "203.0.113.7"};

enum class Op { kEnroll, kCheck, kForget };

struct Step {
  Op op;
  std::string label;  // enroll, forget
  Elements elements;
  Verdict verdict = Verdict::kNew;  // forget: kNew when it removed one
  bool recorded = false;
  ElementSet changed = 0;
  std::string other_label = "";  // the first of other_labels, or known's
  EnrollPolicy policy = {};
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

Step Enrol(std::string label, Elements e, Verdict v, bool recorded,
           std::string other = "", EnrollPolicy policy = {},
           ElementSet changed = 0) {
  return Step{Op::kEnroll, std::move(label), std::move(e),     v,
              recorded,    changed,          std::move(other), policy};
}
Step Check(Elements e, Verdict v, std::string label = "",
           Match match = Match::kAny) {
  Step step{Op::kCheck, "", std::move(e), v, false, 0, std::move(label)};
  step.policy.match = match;
  return step;
}
Step Forget(std::string label, bool removed) {
  return Step{Op::kForget,
              std::move(label),
              {},
              removed ? Verdict::kNew : Verdict::kUnknown};
}

constexpr EnrollPolicy kDuplicate{Match::kAny, false, true};
constexpr EnrollPolicy kReplace{Match::kAny, true, false};
constexpr EnrollPolicy kAll{Match::kAll, false, false};
constexpr ElementSet kEverything =
    kProductId | kHardwareAddress | kInternalAddress | kExternalAddress;
constexpr Verdict kNew = Verdict::kNew, kSeen = Verdict::kSeen,
                  kConflict = Verdict::kConflict, kTaken = Verdict::kLabelTaken,
                  kAmbiguous = Verdict::kAmbiguous,
                  kNone = Verdict::kNoIdentity, kKnown = Verdict::kKnown,
                  kUnknown = Verdict::kUnknown;

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"SeenAgainReaddressed",
       {Enrol("a", kM1, kNew, true), Enrol("a", kM1, kSeen, true),
        Enrol("a", kM1Readdressed, kSeen, true, "", {}, kInternalAddress),
        Check(kM1Readdressed, kKnown, "a")}},
      {"SecondLabelForOneMachine",
       {Enrol("a", kM1, kNew, true), Enrol("b", kM1, kConflict, false, "a"),
        Enrol("b", kHw1Only, kConflict, false, "a"),
        Enrol("b", kM1, kConflict, true, "a", kDuplicate)}},
      {"LabelHoldsAnotherMachine",
       {Enrol("a", kM1, kNew, true),
        Enrol("a", kM2, kTaken, false, "", {}, kEverything),
        Enrol("a", kM2, kTaken, true, "", kReplace, kEverything),
        Check(kM1, kUnknown), Check(kM2, kKnown, "a")}},
      {"HardwareSwapKeepsTheMachine",
       {Enrol("a", kM1, kNew, true),
        Enrol("a", kM1NewCard, kSeen, true, "", {}, kHardwareAddress),
        Check({"", kHw3, "", ""}, kKnown, "a"), Check(kHw1Only, kUnknown)}},
      {"CloneIsAmbiguous",
       {Enrol("a", kM1, kNew, true), Enrol("b", kM2, kNew, true),
        Enrol("c", kClone, kAmbiguous, false), Check(kClone, kAmbiguous),
        Check(kClone, kUnknown, "", Match::kAll)}},
      {"MatchAllTellsApartWhatAnyJoins",
       {Enrol("a", kM1, kNew, true), Enrol("b", kClone, kConflict, false, "a"),
        Enrol("b", kClone, kNew, true, "", kAll),
        Check(kM1, kKnown, "a", Match::kAll)}},
      {"NoIdentityIsNeverRecorded",
       {Enrol("a", kNoIdentity, kNone, false), Check(kNoIdentity, kNone),
        Check(kM1, kUnknown)}},
      {"ForgottenMachineEnrolsAnew",
       {Enrol("a", kM1, kNew, true), Enrol("b", kM2, kNew, true),
        Forget("b", true), Forget("b", false), Enrol("c", kM2, kNew, true),
        Enrol("b", kM1, kConflict, false, "a"), Check(kM2, kKnown, "c")}},
      {"LetterCaseIsNoDifference",
       {Enrol("a", kM1Caps, kNew, true), Enrol("b", kM1, kConflict, false, "a"),
        Check(kM1, kKnown, "a", Match::kAll), Check(kHw1Only, kKnown, "a"),
        // Seen in lower case: nothing changed, the machine now as received.
        Enrol("a", kM1, kSeen, true), Check(kM1Caps, kKnown, "a"),
        // A duplicate in capitals and the machine in lower case are one.
        Enrol("b", kM1Caps, kConflict, true, "a", kDuplicate),
        Check(kM1, kKnown, "a")}},
  };
  return cases;
}

// Runs a case's steps on `store`, each in a transaction of its own, and
// checks every outcome.
void RunCase(Store& store, const Case& c) {
  int n = 0;
  for (const Step& step : c.steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    const std::string now =
        "2026-01-01T00:00:" + std::string(n < 10 ? "0" : "") +
        std::to_string(n) + "Z";
    if (step.op == Op::kCheck) {
      auto read = Transaction::Read(store);
      ASSERT_TRUE(read.has_value()) << read.error().message;
      auto outcome = Check(store, step.elements, step.policy.match);
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      EXPECT_EQ(VerdictName(outcome->decision.verdict),
                VerdictName(step.verdict));
      if (!step.other_label.empty()) {
        ASSERT_TRUE(outcome->decision.machine.has_value());
        EXPECT_EQ(outcome->decision.machine->label, step.other_label);
      }
      continue;
    }
    auto write = Transaction::Write(store);
    ASSERT_TRUE(write.has_value()) << write.error().message;
    if (step.op == Op::kForget) {
      auto removed = store.ForgetLabel(step.label);
      ASSERT_TRUE(removed.has_value()) << removed.error().message;
      EXPECT_EQ(*removed, step.verdict == Verdict::kNew);
    } else {
      Received received{"code-" + std::to_string(n), step.elements, "k.key",
                        ""};
      auto outcome = Enroll(store, step.label, received, step.policy, now);
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      EXPECT_EQ(VerdictName(outcome->decision.verdict),
                VerdictName(step.verdict));
      EXPECT_EQ(outcome->recorded, step.recorded);
      EXPECT_EQ(outcome->changed, step.changed);
      if (!step.other_label.empty()) {
        ASSERT_FALSE(outcome->decision.other_labels.empty());
        EXPECT_EQ(outcome->decision.other_labels.front(), step.other_label);
      }
    }
    auto committed = write->Commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().message;
  }
}

// Every row of the store, in id order, as text to compare.
std::string Dump(Store& store) {
  std::string text;
  auto opt = [](const std::optional<std::string>& v) {
    return v ? "'" + *v + "'" : std::string("null");
  };
  auto machines = store.EachMachine([&](const MachineRow& m) {
    text += "machine " + std::to_string(m.id) + " " + m.label + " " +
            opt(m.identity.product_id) + " " +
            opt(m.identity.hardware_address) + " " + m.enrolled_at + "\n";
    return true;
  });
  EXPECT_TRUE(machines.has_value()) << machines.error().message;
  auto observations = store.EachObservation([&](const ObservationRow& o) {
    text += "observation " + std::to_string(o.id) + " " +
            std::to_string(o.machine_id) + " " + o.observed_at + " " + o.event +
            " " + o.code + " " + o.elements.product_id + " " +
            o.elements.hardware_address + " " + o.elements.internal_address +
            " " + o.elements.external_address + " " + o.key_file + " [" +
            o.warnings + "] [" + o.changed + "]\n";
    return true;
  });
  EXPECT_TRUE(observations.has_value()) << observations.error().message;
  return text;
}

std::unique_ptr<Store> OpenOrFail(const std::string& db, OpenMode mode) {
  auto store = OpenAnyStore(db, mode);
  EXPECT_TRUE(store.has_value()) << store.error().message;
  return store ? std::move(*store) : nullptr;
}

class BehaviourTest
    : public ::testing::TestWithParam<std::tuple<Kind, size_t>> {};

TEST_P(BehaviourTest, EveryStepGetsItsVerdict) {
  const auto [kind, index] = GetParam();
  FreshStore fresh(kind);
  ASSERT_FALSE(fresh.db().empty());
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  RunCase(*store, Cases()[index]);
}

INSTANTIATE_TEST_SUITE_P(
    BothStores, BehaviourTest,
    ::testing::Combine(::testing::Values(Kind::kSqlite, Kind::kPostgres),
                       ::testing::Range<size_t>(0, Cases().size())),
    [](const auto& p) {
      return std::string(std::get<0>(p.param) == Kind::kSqlite ? "Sqlite"
                                                               : "Pg") +
             Cases()[std::get<1>(p.param)].name;
    });

TEST(BothStoresTest, TheSameStepsLeaveTheSameRows) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    FreshStore file(Kind::kSqlite), server(Kind::kPostgres);
    ASSERT_FALSE(server.db().empty());
    auto a = OpenOrFail(file.db(), OpenMode::kWrite);
    auto b = OpenOrFail(server.db(), OpenMode::kWrite);
    ASSERT_TRUE(a && b);
    RunCase(*a, c);
    RunCase(*b, c);
    EXPECT_EQ(Dump(*b), Dump(*a));
  }
}

class StoreTest : public ::testing::TestWithParam<Kind> {};

TEST_P(StoreTest, RowsComeBackByteForByte) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  const Identity odd{std::string("ab\0\xff", 4), std::nullopt};
  auto write = Transaction::Write(*store);
  ASSERT_TRUE(write.has_value()) << write.error().message;
  auto a = store->InsertMachine(
      MachineRow{0, "l\xc3\xa9", odd, "2026-01-01T00:00:00Z"});
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ObservationRow observation{
      0,
      *a,
      "t1",
      "new",
      std::string("co\0de\xfe", 6),
      {std::string("ab\0\xff", 4), "", std::string("\x01\x80", 2), "x"},
      std::string("k\xff.key", 6),
      "w1,w2",
      ""};
  auto o = store->InsertObservation(observation);
  ASSERT_TRUE(o.has_value()) << o.error().message;
  ASSERT_TRUE(write->Commit().has_value());

  // Another connection sees the same bytes.
  auto reader = OpenOrFail(fresh.db(), OpenMode::kRead);
  ASSERT_NE(reader, nullptr);
  auto found = reader->FindSharing(odd);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].identity, odd);
  EXPECT_EQ((*found)[0].label, "l\xc3\xa9");
  observation.id = *o;
  EXPECT_EQ(reader->LastObservation(*a).value(), observation);
  // An empty element is no NULL: it matches nothing.
  EXPECT_EQ(reader->FindSharing(Identity{"", std::nullopt})->size(), 0u);
}

TEST_P(StoreTest, ElementsAreFoundInAnyAsciiCaseAndKeptAsReceived) {
  FreshStore fresh(GetParam());
  ASSERT_FALSE(fresh.db().empty());
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  const Identity caps{std::string("AB\0\xc9Z", 5), "00:1A:2B:3C:4D:5E"};
  auto write = Transaction::Write(*store);
  ASSERT_TRUE(write.has_value()) << write.error().message;
  ASSERT_TRUE(store->InsertMachine(MachineRow{0, "a", caps, "t"}));
  ASSERT_TRUE(write->Commit().has_value());

  struct Probe {
    Identity probe;
    bool found;
  };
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
      ASSERT_EQ(*id, i);
      ObservationRow o;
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
    auto reader = OpenOrFail(fresh.db(), OpenMode::kRead);
    ASSERT_NE(reader, nullptr);
    auto read = Transaction::Read(*reader);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(reader->Empty(), true);
    EXPECT_EQ(reader->FindLabel("a").value(), std::nullopt);
    auto check = Check(*reader, kM1, Match::kAny);
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->decision.verdict, Verdict::kUnknown);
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
  if (GetParam() == Kind::kSqlite) {
    tarn::testing::WriteFile(fresh.db(), "", 0600);
  }
  for (int round = 0; round < 2; ++round) {
    auto updater = OpenOrFail(fresh.db(), OpenMode::kUpdate);
    ASSERT_NE(updater, nullptr);
    auto write = Transaction::Write(*updater);
    ASSERT_TRUE(write.has_value()) << write.error().message;
    EXPECT_EQ(updater->ForgetLabel("a"), false);
    EXPECT_TRUE(write->Commit().has_value());
    EXPECT_FALSE(fresh.Made());
  }
  {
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

INSTANTIATE_TEST_SUITE_P(BothStores, StoreTest,
                         ::testing::Values(Kind::kSqlite, Kind::kPostgres),
                         [](const auto& p) {
                           return std::string(
                               p.param == Kind::kSqlite ? "Sqlite" : "Pg");
                         });

}  // namespace
}  // namespace tarn::registry
