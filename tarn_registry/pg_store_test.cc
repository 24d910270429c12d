// What only the PostgreSQL store has to get right: its schema shared by
// processes starting at once, writers on several connections, connections
// that fail or are lost, and passwords that must never be shown.

#include "tarn_registry/pg_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarn_registry/registry.h"
#include "tarn_registry/test_stores.h"
#include "tests/util/test_util.h"
#include "utils/base/scoped.h"

namespace tarn::registry {
namespace {

using tarn::testing::PgServer;

const Received kCode{"code",
                     {"4c4c4544-0042-3510-8053-b7c04f4e3232",
                      "00:1a:2b:3c:4d:5e", "10.0.0.2", "203.0.113.7"},
                     "k.key",
                     ""};

Received CodeOf(int i) {
  Received r = kCode;
  r.elements.product_id = "pid-" + std::to_string(i);
  r.elements.hardware_address = "";
  return r;
}

// Enrolls `code` as `label` in a transaction of its own, and commits it.
void EnrollCommitted(Store& store, const std::string& label,
                     const Received& code) {
  auto write = Transaction::Write(store);
  ASSERT_TRUE(write.has_value()) << write.error().message;
  auto enrolled = Enroll(store, label, code, {}, "t");
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().message;
  ASSERT_TRUE(write->Commit().has_value());
}

// `result` failed, saying `text` among the rest.
template <typename T>
void ExpectFailed(const Result<T>& result, std::string_view text) {
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find(text), std::string::npos)
      << result.error().message;
}

std::string DatabaseOf(const std::string& uri) {
  return uri.substr(uri.rfind('/') + 1);
}

// Turns a database of this version back into what `version` left: each
// later version's indexes undone, newest first.
void AsVersion(const std::string& db, int version) {
  const char* undo[] = {
      nullptr,
      // 2: the latest observation's index.
      "DROP INDEX observations_machine_observation;"
      "CREATE INDEX observations_machine_id ON observations (machine_id);",
      // 3: the folded elements' indexes.
      "DROP INDEX machines_product_folded;"
      "DROP INDEX machines_hardware_folded;"
      "CREATE INDEX machines_product_id ON machines (product_id);"
      "CREATE INDEX machines_hardware_address"
      " ON machines (hardware_address);",
      // 4: the licences.
      "DROP TABLE licences;",
      // 5: the service's tables.
      "DROP TABLE tokens; DROP TABLE audit; DROP TABLE idempotency;",
      // 6: labels in byte order.
      "ALTER TABLE machines ALTER COLUMN label TYPE TEXT"
      " COLLATE pg_catalog.\"default\";",
  };
  static_assert(std::size(undo) == kPgSchemaVersion);
  std::string sql;
  for (int v = kPgSchemaVersion; v > version; --v) sql += undo[v - 1];
  sql += "UPDATE tarn_registry_schema SET version = " + std::to_string(version);
  auto done = SharedPg(nullptr)->Psql(DatabaseOf(db), sql);
  ASSERT_TRUE(done.has_value()) << done.error();
}

TEST(PgStoreTest, ProcessesStartingAtOnceMigrateOnce) {
  const std::string db = FreshPgDatabase();
  ASSERT_FALSE(db.empty());
  std::vector<std::future<std::string>> opened;
  for (int i = 0; i < 6; ++i) {
    opened.push_back(std::async(std::launch::async, [&db] {
      auto store = OpenPgStore(db, OpenMode::kWrite);
      return store ? std::string() : store.error().message;
    }));
  }
  for (auto& f : opened) EXPECT_EQ(f.get(), "");
  auto version = SharedPg(nullptr)->Psql(
      DatabaseOf(db), "SELECT version FROM tarn_registry_schema");
  ASSERT_TRUE(version.has_value()) << version.error();
  EXPECT_EQ(*version, std::to_string(kPgSchemaVersion) + "\n");
}

// Runs EXPLAIN on `query`; its plan, one node a line.
std::string Plan(const std::string& db, const std::string& query) {
  auto plan = SharedPg(nullptr)->Psql(DatabaseOf(db), "EXPLAIN " + query);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return plan.value_or("");
}

// Just after a bulk enrolment or an import no ANALYZE has run yet. A
// machine's latest observation must still be found through an index on the
// machine, not by walking every observation backwards (once per machine in
// `list`).
TEST(PgStoreTest, LatestObservationIsFoundByIndexBeforeAnyAnalyze) {
  const std::string db = FreshPgDatabase();
  ASSERT_FALSE(db.empty());
  auto store = OpenOrFail(db, OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(SharedPg(nullptr)
                  ->Psql(DatabaseOf(db),
                         "ALTER TABLE machines SET (autovacuum_enabled = off);"
                         "ALTER TABLE observations"
                         " SET (autovacuum_enabled = off)")
                  .has_value());
  // Rows as enrolments leave them, many enough for a plan that reads
  // every observation to be chosen when the index does not serve.
  ASSERT_TRUE(
      SharedPg(nullptr)
          ->Psql(DatabaseOf(db),
                 "INSERT INTO machines SELECT g, 'm' || g,"
                 " convert_to('pid-' || g, 'UTF8'), NULL, 't'"
                 " FROM generate_series(1, 50000) g;"
                 "INSERT INTO observations SELECT g, g, 't', 'new', '', '', '',"
                 " '', '', '', '', '' FROM generate_series(1, 50000) g")
          .has_value());
  // The shapes of the store's two lookups of it: LastObservation, and the
  // one in `list`'s walk.
  for (const char* query :
       {"SELECT observation_id FROM observations WHERE machine_id = 7"
        " ORDER BY observation_id DESC FETCH FIRST 1 ROWS ONLY",
        "SELECT max(observation_id) FROM observations WHERE machine_id = 7"}) {
    SCOPED_TRACE(query);
    const std::string plan = Plan(db, query);
    std::istringstream lines(plan);
    bool by_machine = false;
    for (std::string line; std::getline(lines, line);) {
      by_machine |= line.find("Index Cond: ") != line.npos &&
                    line.find("(machine_id = 7)") != line.npos;
    }
    EXPECT_TRUE(by_machine) << plan;
  }
}

// A database of the first version is read as it is, and brought up to date
// by the first writer.
TEST(PgStoreTest, FirstSchemaVersionIsReadAsItIsAndMigratedOnWrite) {
  const std::string db = FreshPgDatabase();
  ASSERT_FALSE(db.empty());
  {
    auto store = OpenOrFail(db, OpenMode::kWrite);
    ASSERT_NE(store, nullptr);
    ASSERT_NO_FATAL_FAILURE(EnrollCommitted(*store, "a", kCode));
  }
  // What the first version left: its index on the machine alone.
  constexpr char kIndexes[] =
      "SELECT version, indexname FROM tarn_registry_schema,"
      " pg_indexes WHERE tablename = 'observations' ORDER BY indexname";
  ASSERT_NO_FATAL_FAILURE(AsVersion(db, 1));
  const std::string first = "1|observations_machine_id\n1|observations_pkey\n";
  {
    auto reader = OpenOrFail(db, OpenMode::kRead);
    ASSERT_NE(reader, nullptr);
    auto read = Transaction::Read(*reader);
    ASSERT_TRUE(read.has_value());
    auto found = reader->FindLabel("a");
    ASSERT_TRUE(found.has_value()) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_TRUE(reader->LastObservation((*found)->id)->has_value());
  }
  EXPECT_EQ(SharedPg(nullptr)->Psql(DatabaseOf(db), kIndexes).value_or(""),
            first);
  ASSERT_NE(OpenOrFail(db, OpenMode::kWrite), nullptr);
  EXPECT_EQ(SharedPg(nullptr)->Psql(DatabaseOf(db), kIndexes).value_or(""),
            "6|observations_machine_observation\n6|observations_pkey\n");
}

// A database of the second version has no index on the folded elements:
// read as it is, its machines are still found in any letter case, and the
// first writer adds the indexes.
TEST(PgStoreTest, SecondSchemaVersionIsReadAsItIsAndMigratedOnWrite) {
  const std::string db = FreshPgDatabase();
  ASSERT_FALSE(db.empty());
  Received caps = kCode;
  caps.elements.product_id = "4C4C4544-0042-3510-8053-B7C04F4E3232";
  caps.elements.hardware_address = "00:1A:2B:3C:4D:5E";
  {
    auto store = OpenOrFail(db, OpenMode::kWrite);
    ASSERT_NE(store, nullptr);
    ASSERT_NO_FATAL_FAILURE(EnrollCommitted(*store, "a", caps));
  }
  ASSERT_NO_FATAL_FAILURE(AsVersion(db, 2));
  constexpr char kIndexes[] =
      "SELECT version, indexname FROM tarn_registry_schema,"
      " pg_indexes WHERE tablename = 'machines' ORDER BY indexname";
  const std::string second =
      "2|machines_hardware_address\n2|machines_label_key\n2|machines_pkey\n"
      "2|machines_product_id\n";
  EXPECT_EQ(SharedPg(nullptr)->Psql(DatabaseOf(db), kIndexes).value_or(""),
            second);
  // kCode is the machine in lower case.
  auto finds = [&](Store& store) {
    auto read = Transaction::Read(store);
    ASSERT_TRUE(read.has_value());
    for (const Identity& identity :
         {Identity{kCode.elements.product_id, std::nullopt},
          Identity{std::nullopt, kCode.elements.hardware_address}}) {
      auto found = store.FindSharing(identity);
      ASSERT_TRUE(found.has_value()) << found.error().message;
      ASSERT_EQ(found->size(), 1u);
      EXPECT_EQ((*found)[0].identity, IdentityOf(caps.elements));
    }
    auto check = Check(store, kCode.elements, Match::kAll);
    ASSERT_TRUE(check.has_value()) << check.error().message;
    EXPECT_EQ(check->decision.verdict, Verdict::kKnown);
  };
  {
    auto reader = OpenOrFail(db, OpenMode::kRead);
    ASSERT_NE(reader, nullptr);
    ASSERT_NO_FATAL_FAILURE(finds(*reader));
  }
  EXPECT_EQ(SharedPg(nullptr)->Psql(DatabaseOf(db), kIndexes).value_or(""),
            second);
  auto writer = OpenOrFail(db, OpenMode::kWrite);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(SharedPg(nullptr)->Psql(DatabaseOf(db), kIndexes).value_or(""),
            "6|machines_hardware_folded\n6|machines_label_key\n"
            "6|machines_pkey\n6|machines_product_folded\n");
  ASSERT_NO_FATAL_FAILURE(finds(*writer));
}

// A database of the third version has no licences table: read as it is,
// it holds no licence and stays so; the first writer adds the table.
TEST(PgStoreTest, ThirdSchemaVersionReadsAsNoLicencesAndMigratesOnWrite) {
  const std::string db = FreshPgDatabase();
  ASSERT_FALSE(db.empty());
  {
    auto store = OpenOrFail(db, OpenMode::kWrite);
    ASSERT_NE(store, nullptr);
    ASSERT_NO_FATAL_FAILURE(EnrollCommitted(*store, "a", kCode));
  }
  ASSERT_NO_FATAL_FAILURE(AsVersion(db, 3));
  constexpr char kTables[] =
      "SELECT version, table_name FROM tarn_registry_schema,"
      " information_schema.tables WHERE table_schema = current_schema()"
      " ORDER BY table_name";
  const std::string third =
      "3|machines\n3|observations\n3|tarn_registry_schema\n";
  EXPECT_EQ(SharedPg(nullptr)->Psql(DatabaseOf(db), kTables).value_or(""),
            third);
  {
    auto reader = OpenOrFail(db, OpenMode::kRead);
    ASSERT_NE(reader, nullptr);
    auto read = Transaction::Read(*reader);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(reader->FindLicence(std::string(32, 'a')).value(), std::nullopt);
    auto live = reader->LiveLicences(1, "t");
    ASSERT_TRUE(live.has_value()) << live.error().message;
    EXPECT_TRUE(live->empty());
    int walked = 0;
    ASSERT_TRUE(reader
                    ->EachLicence([&](const LicenceRow&) {
                      ++walked;
                      return true;
                    })
                    .has_value());
    EXPECT_EQ(walked, 0);
    EXPECT_EQ(reader->Empty(), false);
  }
  EXPECT_EQ(SharedPg(nullptr)->Psql(DatabaseOf(db), kTables).value_or(""),
            third);
  auto writer = OpenOrFail(db, OpenMode::kUpdate);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(SharedPg(nullptr)->Psql(DatabaseOf(db), kTables).value_or(""),
            "6|audit\n6|idempotency\n6|licences\n6|machines\n"
            "6|observations\n6|tarn_registry_schema\n6|tokens\n");
  auto write = Transaction::Write(*writer);
  ASSERT_TRUE(write.has_value());
  LicenceRow licence;
  licence.licence_id = std::string(32, 'a');
  licence.machine_id = 1;
  licence.label = "a";
  licence.file = "f";
  ASSERT_TRUE(writer->InsertLicence(licence).has_value());
  ASSERT_TRUE(write->Commit().has_value());
  EXPECT_EQ(writer->FindLicence(licence.licence_id).value(), licence);
}

// A registry's schema as the server describes it: each column with its
// type and collation, each constraint and index, and the version.
std::string SchemaOf(const std::string& db) {
  auto schema = SharedPg(nullptr)->Psql(
      DatabaseOf(db),
      "SELECT table_name, column_name, data_type, is_nullable,"
      " collation_name FROM information_schema.columns"
      " WHERE table_schema = 'public' ORDER BY 1, 2;"
      "SELECT conrelid::regclass, conname, pg_get_constraintdef(oid)"
      " FROM pg_constraint WHERE connamespace = 'public'::regnamespace"
      " ORDER BY 2;"
      "SELECT indexname, indexdef FROM pg_indexes"
      " WHERE schemaname = 'public' ORDER BY 1;"
      "SELECT version FROM tarn_registry_schema");
  EXPECT_TRUE(schema.has_value()) << schema.error();
  return schema.value_or("");
}

// A registry of any earlier version, once a writer has opened it, has the
// schema of a new one, labels in byte order included, and keeps its
// machines, each label still once only.
TEST(PgStoreTest, EveryEarlierVersionMigratesToTheSchemaOfANewRegistry) {
  const std::string fresh = FreshPgDatabase();
  ASSERT_FALSE(fresh.empty());
  ASSERT_NE(OpenOrFail(fresh, OpenMode::kWrite), nullptr);
  const std::string current = SchemaOf(fresh);
  ASSERT_NE(current.find("\nmachines|label|text|NO|C\n"), std::string::npos)
      << current;
  for (int version = 1; version < kPgSchemaVersion; ++version) {
    SCOPED_TRACE(version);
    const std::string db = FreshPgDatabase();
    ASSERT_FALSE(db.empty());
    {
      auto store = OpenOrFail(db, OpenMode::kWrite);
      ASSERT_NE(store, nullptr);
      ASSERT_NO_FATAL_FAILURE(EnrollCommitted(*store, "a", CodeOf(1)));
      ASSERT_NO_FATAL_FAILURE(EnrollCommitted(*store, "B", CodeOf(2)));
    }
    ASSERT_NO_FATAL_FAILURE(AsVersion(db, version));
    ASSERT_NE(SchemaOf(db), current);
    auto writer = OpenOrFail(db, OpenMode::kWrite);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(SchemaOf(db), current);
    auto write = Transaction::Write(*writer);
    ASSERT_TRUE(write.has_value());
    for (const char* label : {"a", "B"}) {
      auto found = writer->FindLabel(label);
      ASSERT_TRUE(found.has_value()) << found.error().message;
      EXPECT_TRUE(found->has_value()) << label;
    }
    ASSERT_TRUE(writer->InsertMachine(MachineRow{9, "a", {"p", {}}, "t"}));
    ASSERT_NO_FATAL_FAILURE(ExpectFailed(write->Commit(), "duplicate key"));
  }
}

// An element is looked up through the index on its folded form, which
// serves only a query of the same expression.
TEST(PgStoreTest, FoldedElementsAreFoundByIndex) {
  const std::string db = FreshPgDatabase();
  ASSERT_FALSE(db.empty());
  ASSERT_NE(OpenOrFail(db, OpenMode::kWrite), nullptr);
  ASSERT_TRUE(SharedPg(nullptr)
                  ->Psql(DatabaseOf(db),
                         "INSERT INTO machines SELECT g, 'm' || g,"
                         " convert_to('pid-' || g, 'UTF8'),"
                         " convert_to('hw-' || g, 'UTF8'), 't'"
                         " FROM generate_series(1, 50000) g")
                  .has_value());
  for (const auto& [column, index] :
       {std::pair{"product_id", "machines_product_folded"},
        std::pair{"hardware_address", "machines_hardware_folded"}}) {
    SCOPED_TRACE(column);
    const std::string plan =
        Plan(db, "SELECT machine_id FROM machines WHERE " + PgFolded(column) +
                     " = " + PgFolded("'\\x4142'::bytea"));
    EXPECT_NE(plan.find(std::string(" on ") + index), std::string::npos)
        << plan;
  }
}

TEST(PgStoreTest, RefusesWhatItCannotReadAndLeavesItAlone) {
  struct Case {
    const char* name;
    const char* setup;
    const char* message;
  } cases[] = {
      {"newer",
       "CREATE TABLE tarn_registry_schema (version INTEGER);"
       "INSERT INTO tarn_registry_schema VALUES (99)",
       "made by a newer tarn_machine_registry (schema version 99"},
      {"foreign", "CREATE TABLE machines (serial TEXT)",
       "not a machine registry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = FreshPgDatabase();
    ASSERT_FALSE(db.empty());
    ASSERT_TRUE(SharedPg(nullptr)->Psql(DatabaseOf(db), c.setup).has_value());
    for (OpenMode mode : {OpenMode::kWrite, OpenMode::kRead}) {
      auto store = OpenPgStore(db, mode);
      ASSERT_FALSE(store.has_value());
      EXPECT_NE(store.error().message.find(c.message), std::string::npos)
          << store.error().message;
      EXPECT_NE(store.error().message.find(DatabaseOf(db)), std::string::npos);
    }
    auto tables =
        SharedPg(nullptr)->Psql(DatabaseOf(db),
                                "SELECT count(*) FROM information_schema.tables"
                                " WHERE table_schema = 'public'");
    ASSERT_TRUE(tables.has_value());
    EXPECT_EQ(*tables, "1\n");
  }
}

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
