#include "tarn_registry/pg_store.h"

#include <optional>
#include <span>
#include <string>

#include "tarn_registry/pg_connection.h"
#include "tarn_registry/sql_store.h"

namespace tarn::registry {
namespace {

// Held while the schema is created or migrated: the tables may not exist
// yet, so no row of them can serve as the lock. 'tarn' and 1.
constexpr const char* kMigrationBegin[] = {
    "BEGIN", "SELECT pg_advisory_xact_lock(1952543342, 1)"};
// As long as an SQLite writer waits for the lock before it gives up. And
// every statement of the store is a lookup by a key or a folded element,
// whose plan does not depend on the values looked up: planned once, not at
// each run (the batch lookup's arrays made the server plan it afresh each
// time, at some five times the cost of running it). A statement run alone
// (a read of one) is read committed whatever the server's default: one
// statement's view, never refused for serialization.
constexpr char kSessionSettings[] =
    "SELECT set_config('idle_in_transaction_session_timeout', '60000',"
    " false), set_config('plan_cache_mode', 'force_generic_plan', false),"
    " set_config('default_transaction_isolation', 'read committed', false)";

// The tables of the SQLite store's first version. Element columns are BYTEA
// (any byte, NUL included), and so are the code and the key file name,
// which come from outside as bytes. Later versions change indexes or add
// tables, so readers read an older database as it is.
constexpr const char* kFirstVersion[] = {
    "CREATE TABLE tarn_registry_schema (version INTEGER NOT NULL)",
    "INSERT INTO tarn_registry_schema VALUES (0)",
    "CREATE TABLE machines ("
    " machine_id BIGINT PRIMARY KEY,"
    " label TEXT NOT NULL UNIQUE,"
    " product_id BYTEA,"
    " hardware_address BYTEA,"
    " enrolled_at TEXT NOT NULL)",
    "CREATE INDEX machines_product_id ON machines (product_id)",
    "CREATE INDEX machines_hardware_address ON machines (hardware_address)",
    "CREATE TABLE observations ("
    " observation_id BIGINT PRIMARY KEY,"
    " machine_id BIGINT NOT NULL"
    "  REFERENCES machines (machine_id) ON DELETE CASCADE,"
    " observed_at TEXT NOT NULL,"
    " event TEXT NOT NULL,"
    " code BYTEA NOT NULL,"
    " product_id BYTEA NOT NULL,"
    " hardware_address BYTEA NOT NULL,"
    " internal_address BYTEA NOT NULL,"
    " external_address BYTEA NOT NULL,"
    " key_file BYTEA NOT NULL,"
    " warnings TEXT NOT NULL,"
    " changed TEXT NOT NULL)",
    "CREATE INDEX observations_machine_id ON observations (machine_id)",
};
// A machine's latest observation through an index that holds the order
// too. With the one on machine_id alone, a database no ANALYZE had seen yet
// (just after a bulk enrolment or an import) was planned as a backward walk
// of every observation per machine: `list` of 100,000 machines took 694 s
// instead of 1.
constexpr char kLatestObservationIndex[] =
    "CREATE INDEX observations_machine_observation"
    " ON observations (machine_id, observation_id)";
constexpr const char* kLatestObservation[] = {
    kLatestObservationIndex,
    "DROP INDEX observations_machine_id",
};
// Product identifiers and hardware addresses are equal whatever case the
// tool that read them wrote: indexes on the elements folded to lower case
// (PgFolded), in place of those on the elements as received, which no
// statement uses any more.
constexpr char kProductFoldedIndex[] =
    "CREATE INDEX machines_product_folded ON machines ((decode(lower("
    "encode(product_id, 'escape') COLLATE \"C\"), 'escape')))";
constexpr char kHardwareFoldedIndex[] =
    "CREATE INDEX machines_hardware_folded ON machines ((decode(lower("
    "encode(hardware_address, 'escape') COLLATE \"C\"), 'escape')))";
constexpr const char* kFoldedElements[] = {
    kProductFoldedIndex,
    kHardwareFoldedIndex,
    "DROP INDEX machines_product_id",
    "DROP INDEX machines_hardware_address",
};
// The licences the desk issued, as in the SQLite store. Their times and ids
// compare in the C collation: as text of one fixed form, whatever the
// database's locale.
constexpr const char* kLicences[] = {
    "CREATE TABLE licences ("
    " licence_id TEXT COLLATE \"C\" PRIMARY KEY,"
    " machine_id BIGINT"
    "  REFERENCES machines (machine_id) ON DELETE SET NULL,"
    " label TEXT NOT NULL,"
    " product TEXT NOT NULL,"
    " features TEXT NOT NULL,"
    " issued_at TEXT COLLATE \"C\" NOT NULL,"
    " not_before TEXT COLLATE \"C\" NOT NULL,"
    " expires_at TEXT COLLATE \"C\","
    " match_policy TEXT NOT NULL,"
    " key_id TEXT NOT NULL,"
    " file BYTEA NOT NULL,"
    " revoked_at TEXT COLLATE \"C\")",
    "CREATE INDEX licences_machine_id ON licences (machine_id)",
    "CREATE INDEX licences_issued ON licences (issued_at, licence_id)",
};
// An import loads an empty registry as pg_restore does: the keys, indexes
// and references of the latest version, which a row at a time would each
// keep up to date (a descent of each index, a lookup of the machine per
// observation), are dropped for the load and made again after it over all
// the rows at once (a sort each, one join per reference). In the import's
// transaction: a failure undoes the drops with the rows.
constexpr const char* kBeforeLoad[] = {
    "ALTER TABLE observations DROP CONSTRAINT observations_machine_id_fkey",
    "ALTER TABLE licences DROP CONSTRAINT licences_machine_id_fkey",
    "DROP INDEX observations_machine_observation",
    "DROP INDEX machines_product_folded",
    "DROP INDEX machines_hardware_folded",
    "ALTER TABLE observations DROP CONSTRAINT observations_pkey",
    "ALTER TABLE machines DROP CONSTRAINT machines_label_key",
    "ALTER TABLE machines DROP CONSTRAINT machines_pkey",
    // Empty already: emptied here, so that the copies may freeze their rows.
    "TRUNCATE machines, observations",
    // The indexes are sorted in memory rather than in files, up to this.
    "SET LOCAL maintenance_work_mem = '256MB'",
};
constexpr const char* kAfterLoad[] = {
    "ALTER TABLE machines ADD CONSTRAINT machines_pkey"
    " PRIMARY KEY (machine_id)",
    "ALTER TABLE machines ADD CONSTRAINT machines_label_key UNIQUE (label)",
    "ALTER TABLE observations ADD CONSTRAINT observations_pkey"
    " PRIMARY KEY (observation_id)",
    kHardwareFoldedIndex,
    kProductFoldedIndex,
    kLatestObservationIndex,
    "ALTER TABLE licences ADD CONSTRAINT licences_machine_id_fkey"
    " FOREIGN KEY (machine_id) REFERENCES machines (machine_id)"
    " ON DELETE SET NULL",
    "ALTER TABLE observations ADD CONSTRAINT observations_machine_id_fkey"
    " FOREIGN KEY (machine_id) REFERENCES machines (machine_id)"
    " ON DELETE CASCADE",
};

// The service's tables, as in the SQLite store.
constexpr const char* kService[] = {
    "CREATE TABLE tokens ("
    " name TEXT PRIMARY KEY,"
    " digest BYTEA NOT NULL UNIQUE,"
    " scopes TEXT NOT NULL,"
    " created_at TEXT COLLATE \"C\" NOT NULL,"
    " revoked_at TEXT COLLATE \"C\")",
    "CREATE TABLE audit ("
    " audit_id BIGINT PRIMARY KEY,"
    " at TEXT COLLATE \"C\" NOT NULL,"
    " action TEXT NOT NULL,"
    " subject TEXT NOT NULL,"
    " detail TEXT NOT NULL,"
    " token_name TEXT NOT NULL,"
    " remote TEXT NOT NULL,"
    " request_id TEXT NOT NULL)",
    "CREATE INDEX audit_at ON audit (at)",
    "CREATE TABLE idempotency ("
    " token_name TEXT NOT NULL,"
    " idempotency_key TEXT NOT NULL,"
    " body_digest BYTEA NOT NULL,"
    " created_at TEXT COLLATE \"C\" NOT NULL,"
    " status BIGINT NOT NULL,"
    " response BYTEA NOT NULL,"
    " PRIMARY KEY (token_name, idempotency_key))",
    "CREATE INDEX idempotency_created ON idempotency (created_at)",
};
// Labels sort as bytes, as in the SQLite store, whatever the database's
// locale: PostgreSQL takes only "C" and "POSIX" for byte order, and sorts
// under any other (C.UTF-8 too) through strcoll, with no abbreviated keys.
// The unique index on them, which every import makes again, is then built
// in three quarters of the time. Equality is bytewise either way, and no
// statement orders by label.
constexpr const char* kBytewiseLabels[] = {
    "ALTER TABLE machines ALTER COLUMN label TYPE TEXT COLLATE \"C\"",
};
// How each kept answer is held (AnswerForm), and its place among its
// token's (those kept before are plain, and first).
constexpr const char* kAnswerForms[] = {
    "ALTER TABLE idempotency ADD COLUMN answer_form BIGINT NOT NULL DEFAULT 0",
    "ALTER TABLE idempotency ADD COLUMN kept_order BIGINT NOT NULL DEFAULT 0",
    "CREATE INDEX idempotency_kept ON idempotency (token_name, kept_order)",
};
constexpr std::span<const char* const> kMigrations[] = {
    kFirstVersion, kLatestObservation, kFoldedElements, kLicences,
    kService,      kBytewiseLabels,    kAnswerForms};
static_assert(std::size(kMigrations) == kPgSchemaVersion);

// The version is a row of tarn_registry_schema; tables of the registry's
// names without it are someone else's.
Result<Found> Probe(SqlConnection& db, bool in_transaction) {
  int rows = 0;
  int64_t version = 0;
  auto count = [&](const SqlRow& row) {
    ++rows;
    version = row.Int(0);
    return true;
  };
  constexpr char kVersion[] = "SELECT version FROM tarn_registry_schema";
  // The common case in one short statement: a registry already there.
  // Outside a transaction only: its failure would end one.
  if (!in_transaction) {
    auto quick = db.Exec(kVersion, count);
    if (quick && rows == 1) {
      return Found{.what = Found::What::kRegistry, .version = version};
    }
    if (!quick && quick.error().kind != utils::ErrorKind::kNotFound) {
      return std::unexpected(quick.error());
    }
  }
  bool registry = false;
  bool others = false;
  TARN_RETURN_IF_ERROR(db.Exec(
      "SELECT table_name FROM information_schema.tables"
      " WHERE table_schema = current_schema()"
      " AND table_name IN ('machines', 'observations',"
      " 'tarn_registry_schema')",
      [&](const SqlRow& row) {
        (row.Bytes(0) == "tarn_registry_schema" ? registry : others) = true;
        return true;
      }));
  if (!registry) {
    if (!others) return Found{};
    return Found{.what = Found::What::kForeign,
                 .why =
                     "tables of something else are named machines or "
                     "observations"};
  }
  rows = 0;
  TARN_RETURN_IF_ERROR(db.Exec(kVersion, count));
  if (rows != 1) {
    return Found{.what = Found::What::kForeign,
                 .why = "tarn_registry_schema holds no single version"};
  }
  return Found{.what = Found::What::kRegistry, .version = version};
}

std::string SetVersion(int64_t version) {
  return "UPDATE tarn_registry_schema SET version = " + std::to_string(version);
}

}  // namespace

// lower() under the C collation folds ASCII letters only, a byte at a time;
// translate() with the 26 letters, which does the same, took seven times as
// long, and duplicates folds every element twice.
std::string PgFolded(std::string_view operand) {
  return "decode(lower(encode(" + std::string(operand) +
         ", 'escape') COLLATE \"C\"), 'escape')";
}

namespace {

// Versions are read once, at open: no statement depends on them. No
// element keys: the folded elements have indexes of their own.
const SqlDialect kDialect = {
    .migrations = kMigrations,
    .probe = Probe,
    .migration_begin = kMigrationBegin,
    .set_version = SetVersion,
    // The writers' lock: one row every writer updates-locks first.
    .writer_lock = "SELECT version FROM tarn_registry_schema FOR UPDATE",
    .probe_write = "UPDATE tarn_registry_schema SET version = version",
    .fold = PgFolded,
    .answer_forms_since = 7,
    .fetches_in_bulk = true,
    .copies = true,
    .before_load = kBeforeLoad,
    .after_load = kAfterLoad,
    .analyze = "ANALYZE machines, observations, licences",
};

}  // namespace

Result<std::unique_ptr<Store>> OpenPgStore(const std::string& conninfo,
                                           OpenMode mode, StoreBound bound) {
  TARN_ASSIGN_OR_RETURN(
      std::unique_ptr<SqlConnection> connection,
      OpenPgConnection(conninfo, "tarn_machine_registry", bound));
  // No client, this one stalled or any other, holds the writer lock over a
  // transaction it has stopped working on: the server ends it. A round trip
  // of its own: queued with the first statement, it would share that one's
  // implicit transaction, and be undone with it where the registry's tables
  // do not exist yet.
  TARN_RETURN_IF_ERROR(connection->Exec(kSessionSettings));
  if (bound.wait.count() > 0) {
    // The server's side of the bound: a statement, or a wait for a lock,
    // that outlasts it is ended there too, and what it wrote undone.
    const std::string ms = std::to_string(bound.wait.count());
    TARN_RETURN_IF_ERROR(connection->Exec(
        "SELECT set_config('statement_timeout', '" + ms +
        "', false), set_config('lock_timeout', '" + ms + "', false)"));
  }
  return OpenSqlStore(std::move(connection), kDialect, mode);
}

}  // namespace tarn::registry
