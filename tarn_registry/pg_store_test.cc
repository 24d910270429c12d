// What only the PostgreSQL store's schema has to get right: shared by
// processes starting at once, read as it is in every earlier version and
// migrated on a write, and found by its indexes.

#include "tarn_registry/pg_store.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "tarn_registry/pg_test_util.h"
#include "tarn_registry/registry.h"
#include "tarn_registry/test_stores.h"
#include "tests/util/test_util.h"

namespace tarn::registry {
namespace {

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
      // 7: the forms of kept answers, and their order.
      "DROP INDEX idempotency_kept;"
      "ALTER TABLE idempotency DROP COLUMN answer_form;"
      "ALTER TABLE idempotency DROP COLUMN kept_order;",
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
            "7|observations_machine_observation\n7|observations_pkey\n");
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
            "7|machines_hardware_folded\n7|machines_label_key\n"
            "7|machines_pkey\n7|machines_product_folded\n");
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
            "7|audit\n7|idempotency\n7|licences\n7|machines\n"
            "7|observations\n7|tarn_registry_schema\n7|tokens\n");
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

}  // namespace
}  // namespace tarn::registry
