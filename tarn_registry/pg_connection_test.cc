// What only the PostgreSQL store's connections have to get right: writers
// on several connections, connections that fail or are lost, copies
// refused midway, and passwords that must never be shown.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarn_registry/pg_store.h"
#include "tarn_registry/pg_test_util.h"
#include "tarn_registry/registry.h"
#include "tarn_registry/test_stores.h"
#include "tests/util/test_util.h"

namespace tarn::registry {
namespace {

using tarn::testing::PgServer;

// Two connections enrol one machine under two labels: the second writer
// waits for the first to commit and then sees its machine.
TEST(PgStoreTest, SecondWriterWaitsAndFindsTheFirstOnesMachine) {
  const std::string db = FreshPgDatabase();
  ASSERT_FALSE(db.empty());
  auto first = OpenOrFail(db, OpenMode::kWrite);
  auto second = OpenOrFail(db, OpenMode::kWrite);
  ASSERT_TRUE(first && second);

  auto write = Transaction::Write(*first);
  ASSERT_TRUE(write.has_value());
  auto a = Enroll(*first, "a", kCode, {}, "t1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->decision.verdict, Verdict::kNew);

  auto other = std::async(std::launch::async, [&] {
    auto w = Transaction::Write(*second);
    if (!w) return std::string("begin: ") + w.error().message;
    auto b = Enroll(*second, "b", kCode, {}, "t2");
    if (!b) return b.error().message;
    if (auto c = w->Commit(); !c) return c.error().message;
    return std::string(VerdictName(b->decision.verdict));
  });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(300)),
            std::future_status::timeout)
      << "the second writer did not wait";
  ASSERT_TRUE(write->Commit().has_value());
  EXPECT_EQ(other.get(), "conflict");

  auto machines =
      SharedPg(nullptr)->Psql(DatabaseOf(db), "SELECT count(*) FROM machines");
  ASSERT_TRUE(machines.has_value());
  EXPECT_EQ(*machines, "1\n");
}

TEST(PgStoreTest, LostConnectionLosesTheTransactionUnderWayOnly) {
  const std::string db = FreshPgDatabase();
  ASSERT_FALSE(db.empty());
  auto store = OpenOrFail(db, OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  ASSERT_NO_FATAL_FAILURE(EnrollCommitted(*store, "kept", CodeOf(0)));
  auto write = Transaction::Write(*store);
  ASSERT_TRUE(write.has_value());
  ASSERT_TRUE(Enroll(*store, "lost-1", CodeOf(1), {}, "t").has_value());
  ASSERT_TRUE(SharedPg(nullptr)
                  ->Psql("postgres",
                         "SELECT pg_terminate_backend(pid) FROM "
                         "pg_stat_activity WHERE datname = '" +
                             DatabaseOf(db) + "'")
                  .has_value());
  auto lost = Enroll(*store, "lost-2", CodeOf(2), {}, "t");
  ASSERT_FALSE(lost.has_value());
  EXPECT_NE(lost.error().message.find("connection to the server was lost"),
            std::string::npos)
      << lost.error().message;
  EXPECT_NE(lost.error().message.find(DatabaseOf(db)), std::string::npos);
  EXPECT_FALSE(write->Commit().has_value());

  auto labels =
      SharedPg(nullptr)->Psql(DatabaseOf(db), "SELECT label FROM machines");
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ(*labels, "kept\n");
}

// The states of the other sessions on `db` as pg_stat_activity shows them
// ("idle", "idle in transaction"), once they are `expected` or after five
// seconds.
std::string SessionsOf(const std::string& db, const std::string& expected) {
  std::string states;
  for (int i = 0; i < 250; ++i) {
    states =
        SharedPg(nullptr)
            ->Psql("postgres",
                   "SELECT string_agg(state, ',') FROM pg_stat_activity"
                   " WHERE datname = '" +
                       DatabaseOf(db) + "' AND backend_type = 'client backend'")
            .value_or("?");
    if (states == expected + "\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return states;
}

// A read's COMMIT is not waited for, and a read of one statement has no
// transaction around it: neither may leave a snapshot open on the server,
// keep the next statement from its own results, or see an old view.
TEST(PgStoreTest, ReadsEndOnTheServerAndLeaveTheConnectionInStep) {
  const std::string db = FreshPgDatabase();
  ASSERT_FALSE(db.empty());
  auto writer = OpenOrFail(db, OpenMode::kWrite);
  auto reader = OpenOrFail(db, OpenMode::kWrite);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  ASSERT_NO_FATAL_FAILURE(EnrollCommitted(*writer, "a", CodeOf(1)));
  const Received first_code = CodeOf(1);
  const Elements* const first[] = {&first_code.elements};
  const Received second_code = CodeOf(2);
  const Elements* const second[] = {&second_code.elements};
  auto verdict = [&](std::span<const Elements* const> codes) {
    auto checked = CheckEach(*reader, codes, Match::kAll);
    EXPECT_TRUE(checked.has_value()) << checked.error().message;
    return checked && checked->size() == 1 ? (*checked)[0].decision.verdict
                                           : Verdict::kNew;
  };

  for (auto begin : {&Transaction::Read, &Transaction::ReadOnce}) {
    SCOPED_TRACE(begin == &Transaction::Read ? "read" : "read once");
    auto read = begin(*reader);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(verdict(first), Verdict::kKnown);
    ASSERT_TRUE(read->Commit().has_value());
    EXPECT_EQ(SessionsOf(db, "idle,idle"), "idle,idle\n");
  }

  // The next read sees what was committed since.
  ASSERT_NO_FATAL_FAILURE(EnrollCommitted(*writer, "b", CodeOf(2)));
  {
    auto read = Transaction::ReadOnce(*reader);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(verdict(second), Verdict::kKnown);
    ASSERT_TRUE(read->Commit().has_value());
  }

  // A read of one statement refuses a second, which would see another
  // view; the connection goes on as before.
  {
    auto read = Transaction::ReadOnce(*reader);
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(reader->FindLabel("a").has_value());
    ASSERT_NO_FATAL_FAILURE(
        ExpectFailed(reader->FindLabel("b"), "a read of one statement"));
  }

  // A read writes nothing: a read of one statement has no transaction to
  // refuse a write, and a read's end is not waited for.
  {
    auto read = Transaction::ReadOnce(*reader);
    ASSERT_TRUE(read.has_value());
    auto inserted = reader->InsertMachine(MachineRow{0, "x", {"p", {}}, "t"});
    const bool refused = !inserted.has_value() || !read->Commit().has_value();
    EXPECT_TRUE(refused);
  }
  EXPECT_EQ(SharedPg(nullptr)
                ->Psql(DatabaseOf(db),
                       "SELECT count(*) FROM machines"
                       " WHERE label = 'x'")
                .value_or(""),
            "0\n");

  // A write on the connection after a read reads its own results.
  {
    auto read = Transaction::Read(*reader);
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(reader->FindLabel("a").value().has_value());
    ASSERT_TRUE(read->Commit().has_value());
  }
  ASSERT_NO_FATAL_FAILURE(EnrollCommitted(*reader, "c", CodeOf(3)));
  auto write = Transaction::Write(*writer);
  ASSERT_TRUE(write.has_value());
  auto c = writer->FindLabel("c");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ASSERT_TRUE(c->has_value());
  EXPECT_EQ((*c)->label, "c");
  EXPECT_EQ(writer->FindLabel("d").value(), std::nullopt);
}

// Writes are sent without waiting for them; one that fails fails the
// statement waited for next, and the commit, and leaves the store usable.
TEST(PgStoreTest, WriteFailingLaterFailsItsTransaction) {
  const std::string db = FreshPgDatabase();
  ASSERT_FALSE(db.empty());
  auto store = OpenOrFail(db, OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  {
    auto write = Transaction::Write(*store);
    ASSERT_TRUE(write.has_value());
    ASSERT_TRUE(store->InsertMachine(MachineRow{7, "a", {"p", {}}, "t"}));
    ASSERT_TRUE(store->InsertMachine(MachineRow{7, "b", {"q", {}}, "t"}));
    ASSERT_NO_FATAL_FAILURE(ExpectFailed(write->Commit(), "duplicate key"));
  }
  auto write = Transaction::Write(*store);
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(store->FindLabel("a").value(), std::nullopt);
  auto id = store->InsertMachine(MachineRow{0, "c", {"r", {}}, "t"});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 1);
  ASSERT_TRUE(store->InsertMachine(MachineRow{1, "d", {"s", {}}, "t"}));
  ExpectFailed(store->FindLabel("c"), "duplicate key");
}

MachineRow MachineOf(int i) {
  const std::string n = std::to_string(i);
  return MachineRow{i, "m" + n, {"p" + n, std::nullopt}, "t"};
}

ObservationRow ObservationOf(int i) {
  ObservationRow o;
  o.id = o.machine_id = i;
  o.observed_at = "t";
  o.event = "new";
  o.code = "c" + std::to_string(i);
  o.elements.product_id = "p" + std::to_string(i);
  o.key_file = "k";
  return o;
}

// Rows go to the server in one copy per table for as long as nothing else
// comes between them, batch after batch: each row arrives once, whether the
// tables take turns or not, in a load or a plain write, and a read in the
// middle of a write sees every row before it.
TEST(PgStoreTest, RowsCopiedBatchAfterBatchAllArrive) {
  constexpr int kRows = 12001;  // several batches, in a load or not
  const struct {
    const char* name;
    bool load;
    bool taking_turns;
  } cases[] = {
      {"load, machines then observations", true, false},
      {"load, taking turns", true, true},
      {"write, machines then observations", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = FreshPgDatabase();
    ASSERT_FALSE(db.empty());
    auto store = OpenOrFail(db, OpenMode::kWrite);
    ASSERT_NE(store, nullptr);
    {
      auto write = Transaction::Write(*store);
      ASSERT_TRUE(write.has_value());
      if (c.load) {
        ASSERT_TRUE(store->BeginLoad().has_value());
      }
      for (int i = 1; i <= kRows; ++i) {
        ASSERT_TRUE(store->InsertMachine(MachineOf(i)).has_value());
        if (c.taking_turns) {
          ASSERT_TRUE(store->InsertObservation(ObservationOf(i)).has_value());
        }
      }
      if (!c.load) {
        auto last = store->FindLabel(MachineOf(kRows).label);
        ASSERT_TRUE(last.has_value()) << last.error().message;
        EXPECT_EQ(*last, MachineOf(kRows));
      }
      for (int i = 1; i <= kRows && !c.taking_turns; ++i) {
        ASSERT_TRUE(store->InsertObservation(ObservationOf(i)).has_value());
      }
      if (c.load) {
        auto loaded = store->EndLoad();
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
      }
      auto committed = write->Commit();
      ASSERT_TRUE(committed.has_value()) << committed.error().message;
    }
    auto read = Transaction::Read(*store);
    ASSERT_TRUE(read.has_value());
    int machines = 0, observations = 0, wrong = 0;
    ASSERT_TRUE(store
                    ->EachMachine([&](const MachineRow& m) {
                      wrong += m != MachineOf(++machines);
                      return true;
                    })
                    .has_value());
    ASSERT_TRUE(store
                    ->EachObservation([&](const ObservationRow& o) {
                      wrong += o != ObservationOf(++observations);
                      return true;
                    })
                    .has_value());
    EXPECT_EQ(machines, kRows);
    EXPECT_EQ(observations, kRows);
    EXPECT_EQ(wrong, 0);
  }
}

// A copy the server refuses while rows are still coming (a machine id
// twice, refused as it is stored), and one given up by a rollback, store
// nothing, and leave the connection ready for the next transaction.
TEST(PgStoreTest, CopyRefusedOrGivenUpMidwayStoresNothing) {
  const std::string db = FreshPgDatabase();
  ASSERT_FALSE(db.empty());
  auto store = OpenOrFail(db, OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "given up");
    {
      auto write = Transaction::Write(*store);
      ASSERT_TRUE(write.has_value());
      Result<void> failed;
      for (int i = 1; i <= 20000 && failed; ++i) {
        MachineRow m = MachineOf(i);
        if (refused && i == 2) m.id = 1;
        auto inserted = store->InsertMachine(m);
        if (!inserted) failed = std::unexpected(inserted.error());
      }
      if (failed && refused) failed = write->Commit();
      if (refused) {
        ASSERT_NO_FATAL_FAILURE(ExpectFailed(failed, "duplicate key"));
      } else {
        ASSERT_TRUE(failed.has_value()) << failed.error().message;
      }
    }
    EXPECT_EQ(SharedPg(nullptr)
                  ->Psql(DatabaseOf(db), "SELECT count(*) FROM machines")
                  .value_or(""),
              "0\n");
    auto write = Transaction::Write(*store);
    ASSERT_TRUE(write.has_value());
    ASSERT_TRUE(store->InsertMachine(MachineOf(1)).has_value());
    EXPECT_EQ(store->FindLabel("m1").value(), MachineOf(1));
    ASSERT_TRUE(store->ForgetLabel("m1").has_value());
    ASSERT_TRUE(write->Commit().has_value());
  }
}

TEST(PgStoreTest, PasswordsNeverShowInMessages) {
  constexpr char kPassword[] = "Sesame-4711";
  auto server = PgServer::Start({.tcp = true, .password = kPassword});
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::string port = std::to_string((*server)->port());
  const std::string host = "postgresql://tarn:";
  const std::string at = "@127.0.0.1:" + port + "/postgres";

  auto right = OpenPgStore(host + kPassword + at, OpenMode::kWrite);
  EXPECT_TRUE(right.has_value()) << right.error().message;

  struct Case {
    const char* name;
    std::string uri;
    const char* secret;
    const char* message;
  } cases[] = {
      {"wrong", host + "Wrong-0815" + at, "Wrong-0815",
       "password authentication failed"},
      {"right one, wrong database",
       host + kPassword + "@127.0.0.1:" + port + "/nowhere", kPassword,
       "nowhere"},
      {"malformed port", host + kPassword + "@127.0.0.1:x" + port + "/db",
       kPassword, "cannot connect"},
      {"malformed escape", host + "Pass%zz" + at, "Pass", "not a valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = OpenPgStore(c.uri, OpenMode::kRead);
    ASSERT_FALSE(store.has_value());
    const std::string& message = store.error().message;
    EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }

  // The password file works as libpq documents it.
  tarn::testing::ScratchDir scratch;
  const std::string pass =
      scratch.Write("pgpass", std::string("*:*:*:tarn:") + kPassword + "\n");
  ::setenv("PGPASSFILE", pass.c_str(), 1);
  auto from_file = OpenPgStore(
      "postgresql://tarn@127.0.0.1:" + port + "/postgres", OpenMode::kRead);
  ::unsetenv("PGPASSFILE");
  EXPECT_TRUE(from_file.has_value()) << from_file.error().message;
}

// A loopback port whose listening socket is never accepted from: the
// connection is made by the kernel and the server never speaks.
TEST(PgStoreTest, SilentServerFailsAfterTheConnectTimeout) {
  const testing::LoopbackSocket listener = testing::BindLoopback(true);
  ASSERT_NE(listener.port, 0);
  const std::string uri =
      "postgresql://tarn@127.0.0.1:" + std::to_string(listener.port) +
      "/silent";
  for (const auto& [suffix, seconds] :
       {std::pair<std::string, int>{"?connect_timeout=2", 2},
        {"", kDefaultConnectTimeout}}) {
    SCOPED_TRACE(seconds);
    const auto start = std::chrono::steady_clock::now();
    auto store = OpenPgStore(uri + suffix, OpenMode::kRead);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(store.has_value());
    EXPECT_NE(store.error().message.find("\"127.0.0.1\""), std::string::npos)
        << store.error().message;
    EXPECT_GE(took, std::chrono::seconds(seconds - 1));
    EXPECT_LT(took, std::chrono::seconds(seconds + 3));
  }
}

}  // namespace
}  // namespace tarn::registry
