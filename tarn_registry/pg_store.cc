#include "tarn_registry/pg_store.h"

#include <endian.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "tarn_registry/libpq.h"
#include "tarn_registry/row_columns.h"
#include "utils/base/scoped.h"
#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

// The loaded libpq; only called once OpenPgStore has loaded it, so the
// first call keeps the table for the rest (rows read it per column).
const LibPq& Pq() {
  static const LibPq& loaded = **LoadLibPq();
  return loaded;
}

void Finish(PGconn* connection) { Pq().PQfinish(connection); }
void Clear(PGresult* result) { Pq().PQclear(result); }
void FreeOptions(PQconninfoOption* options) { Pq().PQconninfoFree(options); }

using Connection = utils::CHandle<PGconn, Finish>;
using PgResult = utils::CHandle<PGresult, Clear>;
using Options = utils::CHandle<PQconninfoOption, FreeOptions>;

// Type oids of the built-in types, fixed since PostgreSQL 7.
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;

// Held while the schema is created or migrated: the tables may not exist
// yet, so no row of them can serve as the lock. 'tarn' and 1.
constexpr char kMigrationLock[] = "SELECT pg_advisory_xact_lock(1952543342, 1)";

// Rows fetched at a time when visiting a whole table, so that an export of
// millions of rows never holds more than one page of them.
constexpr int kPage = 1000;
// Statements queued without reading their results before the store waits
// for them.
constexpr size_t kMaxQueued = 64;
constexpr char kUndefinedTable[] = "42P01";
// As long as an SQLite writer waits for the lock before it gives up.
constexpr char kIdleTimeout[] =
    "SET idle_in_transaction_session_timeout = 60000";

// Every schema version's statements; entry i brings version i to i + 1,
// the tables of the SQLite store's first version. Element columns are BYTEA
// (any byte, NUL included), and so are the code and the key file name, which
// come from outside as bytes. Later versions change indexes only, so readers
// read an older database as it is.
constexpr const char* kMigrations[][6] = {
    {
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
        nullptr,
    },
    // A machine's latest observation through an index that holds the order
    // too. With the one on machine_id alone, a database no ANALYZE had seen
    // yet (just after a bulk enrolment or an import) was planned as a
    // backward walk of every observation per machine: `list` of 100,000
    // machines took 694 s instead of 1.
    {
        "CREATE INDEX observations_machine_observation"
        " ON observations (machine_id, observation_id)",
        "DROP INDEX observations_machine_id",
        nullptr,
    },
    // Product identifiers and hardware addresses are equal whatever case
    // the tool that read them wrote: indexes on the elements folded to
    // lower case (PgFolded), in place of those on the elements as received,
    // which no statement uses any more.
    {
        "CREATE INDEX machines_product_folded ON machines ((decode(lower("
        "encode(product_id, 'escape') COLLATE \"C\"), 'escape')))",
        "CREATE INDEX machines_hardware_folded ON machines ((decode(lower("
        "encode(hardware_address, 'escape') COLLATE \"C\"), 'escape')))",
        "DROP INDEX machines_product_id",
        "DROP INDEX machines_hardware_address",
        nullptr,
    },
};
static_assert(std::size(kMigrations) == kPgSchemaVersion);

// The parameters of one statement, all sent in binary form.
class Params {
 public:
  Params& Bytes(std::string_view bytes) {
    values_.emplace_back(std::string(bytes));
    return *this;
  }
  Params& OptionalBytes(const std::optional<std::string>& bytes) {
    values_.push_back(bytes);
    return *this;
  }
  Params& Int(int64_t value) {
    uint64_t big = htobe64(static_cast<uint64_t>(value));
    values_.emplace_back(std::string(reinterpret_cast<const char*>(&big), 8));
    return *this;
  }

  int size() const { return static_cast<int>(values_.size()); }
  std::vector<const char*> Values() const {
    std::vector<const char*> v;
    for (const auto& value : values_) {
      v.push_back(value ? value->data() : nullptr);
    }
    return v;
  }
  std::vector<int> Lengths() const {
    std::vector<int> v;
    for (const auto& value : values_) {
      v.push_back(value ? static_cast<int>(value->size()) : 0);
    }
    return v;
  }

 private:
  std::vector<std::optional<std::string>> values_;
};

// One row of a result in binary form.
class Row {
 public:
  Row(const PGresult* result, int row) : result_(result), row_(row) {}

  bool Null(int column) const {
    return Pq().PQgetisnull(result_, row_, column);
  }
  std::string Bytes(int column) const {
    return std::string(
        Pq().PQgetvalue(result_, row_, column),
        static_cast<size_t>(Pq().PQgetlength(result_, row_, column)));
  }
  std::optional<std::string> OptionalBytes(int column) const {
    if (Null(column)) return std::nullopt;
    return Bytes(column);
  }
  int64_t Int(int column) const {
    const char* value = Pq().PQgetvalue(result_, row_, column);
    switch (Pq().PQgetlength(result_, row_, column)) {
      case 8: {
        uint64_t big = 0;
        std::memcpy(&big, value, 8);
        return static_cast<int64_t>(be64toh(big));
      }
      case 4: {
        uint32_t big = 0;
        std::memcpy(&big, value, 4);
        return static_cast<int32_t>(be32toh(big));
      }
      case 1:
        return value[0];
      default:
        return 0;
    }
  }

 private:
  const PGresult* result_;
  int row_;
};

struct StatementText {
  std::string sql;
  std::vector<Oid> types;
};

enum StatementId {
  kFindLabel,
  kFindMachine,
  kFindSharing,
  kLastObservation,
  kHighestIds,
  kInsertMachine,
  kSetIdentity,
  kInsertObservation,
  kForget,
  kMachinesAfter,
  kMachinesWithLastAfter,
  kObservationsAfter,
  kObservationsOfAfter,
  kSharingMachines,
  kEmpty,
  kStatementCount,
};

std::vector<StatementText> Statements() {
  const std::string machine = kMachineColumns;
  const std::string observation = kObservationColumns;
  const std::string page =
      " FETCH FIRST " + std::to_string(kPage) + " ROWS ONLY";
  std::vector<StatementText> s(kStatementCount);
  s[kFindLabel] = {"SELECT " + machine + " FROM machines WHERE label = $1",
                   {kText}};
  s[kFindMachine] = {
      "SELECT " + machine + " FROM machines WHERE machine_id = $1", {kInt8}};
  s[kFindSharing] = {"SELECT " + machine + " FROM machines WHERE " +
                         PgFolded("product_id") + " = " + PgFolded("$1") +
                         " UNION SELECT " + machine + " FROM machines WHERE " +
                         PgFolded("hardware_address") + " = " + PgFolded("$2") +
                         " ORDER BY machine_id",
                     {kBytea, kBytea}};
  s[kLastObservation] = {"SELECT " + observation +
                             " FROM observations WHERE machine_id = $1"
                             " ORDER BY observation_id DESC FETCH FIRST 1 "
                             "ROWS ONLY",
                         {kInt8}};
  // The store picks new ids itself (the highest one plus one, as SQLite
  // does, so that both stores number the same history alike) and need not
  // wait for an insert to learn it. Writers hold the writer lock, so no two
  // of them pick the same.
  s[kHighestIds] = {
      "SELECT (SELECT COALESCE(MAX(machine_id), 0) FROM machines),"
      " (SELECT COALESCE(MAX(observation_id), 0) FROM observations)",
      {}};
  s[kInsertMachine] = {
      "INSERT INTO machines (" + machine + ") VALUES ($1, $2, $3, $4, $5)",
      {kInt8, kText, kBytea, kBytea, kText}};
  s[kSetIdentity] = {
      "UPDATE machines SET product_id = $2, hardware_address = $3"
      " WHERE machine_id = $1",
      {kInt8, kBytea, kBytea}};
  s[kInsertObservation] = {
      "INSERT INTO observations (" + observation +
          ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
      {kInt8, kInt8, kText, kText, kBytea, kBytea, kBytea, kBytea, kBytea,
       kBytea, kText, kText}};
  s[kForget] = {"DELETE FROM machines WHERE label = $1", {kText}};
  s[kMachinesAfter] = {"SELECT " + machine +
                           " FROM machines WHERE machine_id > $1"
                           " ORDER BY machine_id" +
                           page,
                       {kInt8}};
  s[kMachinesWithLastAfter] = {MachinesWithLastSql() +
                                   " WHERE m.machine_id > $1"
                                   " ORDER BY m.machine_id" +
                                   page,
                               {kInt8}};
  s[kObservationsAfter] = {"SELECT " + observation +
                               " FROM observations WHERE observation_id > $1"
                               " ORDER BY observation_id" +
                               page,
                           {kInt8}};
  s[kObservationsOfAfter] = {
      "SELECT " + observation +
          " FROM observations WHERE machine_id = $1 AND observation_id > $2"
          " ORDER BY observation_id" +
          page,
      {kInt8, kInt8}};
  s[kSharingMachines] = {
      SharingMachinesSql(PgFolded("product_id"), PgFolded("hardware_address")),
      {}};
  s[kEmpty] = {kEmptySql, {}};
  return s;
}

// libpq's messages end in a newline and may run over several lines; the
// first line says what happened.
std::string FirstLine(const char* message) {
  std::string_view text = message == nullptr ? "" : message;
  text = text.substr(0, text.find('\n'));
  return std::string(utils::Trim(text));
}

class PgStore final : public Store {
 public:
  PgStore(Connection connection, std::string where, std::string password)
      : connection_(std::move(connection)),
        where_(std::move(where)),
        password_(std::move(password)) {}

  PGconn* conn() const { return connection_.get(); }

  // What went wrong, for a message: the database and host, libpq's or the
  // server's reason, and never the password.
  utils::ErrorValue Failure(const PGresult* result) const {
    std::string reason;
    if (result != nullptr) {
      reason =
          FirstLine(Pq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
    }
    if (reason.empty()) reason = FirstLine(Pq().PQerrorMessage(conn()));
    if (Pq().PQstatus(conn()) == CONNECTION_BAD) {
      reason = "the connection to the server was lost: " + reason;
    }
    return Refusal(utils::QuoteForMessage(reason));
  }
  utils::ErrorValue Refusal(std::string why) const {
    return utils::ErrorValue{Scrubbed(where_ + ": " + why)};
  }
  std::string Scrubbed(std::string text) const {
    if (password_.empty()) return text;
    for (size_t at; (at = text.find(password_)) != std::string::npos;) {
      text.replace(at, password_.size(), "***");
    }
    return text;
  }

  // Statements go out in libpq's pipeline mode: those whose result nobody
  // waits for (the writes) are only queued, and reach the server with the
  // next statement that is waited for, in the same round trip. A failed
  // queued write fails that next statement, and the transaction with it.

  // Runs a statement of fixed text with no parameters, and waits.
  Result<PgResult> Exec(const char* sql) {
    if (auto sent = SendText(sql); !sent) return std::unexpected(sent.error());
    return Wait();
  }
  // Runs a prepared statement and waits for its result.
  Result<PgResult> Run(StatementId id, const Params& params) {
    if (auto sent = Send(id, params); !sent) {
      return std::unexpected(sent.error());
    }
    return Wait();
  }
  // Sends a prepared statement without waiting.
  Result<void> Queue(StatementId id, const Params& params) {
    if (auto sent = Send(id, params); !sent) return sent;
    // Bounded, so that neither side's socket buffer fills while the other
    // waits for it to be read.
    if (sent_.size() >= kMaxQueued) {
      if (auto drained = Wait(); !drained) {
        return std::unexpected(drained.error());
      }
    }
    return {};
  }
  Result<void> QueueText(const char* sql) { return SendText(sql); }

  Result<void> SendText(const char* sql) {
    if (!Pq().PQsendQueryParams(conn(), sql, 0, nullptr, nullptr, nullptr,
                                nullptr, 1)) {
      return std::unexpected(Failure(nullptr));
    }
    sent_.push_back(-1);
    return {};
  }

  Result<void> Send(StatementId id, const Params& params) {
    const std::string name = "tarn_" + std::to_string(id);
    if (!prepared_[id]) {
      const StatementText& text = statements_[id];
      if (!Pq().PQsendPrepare(conn(), name.c_str(), text.sql.c_str(),
                              static_cast<int>(text.types.size()),
                              text.types.data())) {
        return std::unexpected(Failure(nullptr));
      }
      sent_.push_back(id);
      prepared_[id] = true;
    }
    std::vector<const char*> values = params.Values();
    std::vector<int> lengths = params.Lengths();
    std::vector<int> formats(values.size(), 1);
    if (!Pq().PQsendQueryPrepared(conn(), name.c_str(), params.size(),
                                  values.data(), lengths.data(), formats.data(),
                                  1)) {
      return std::unexpected(Failure(nullptr));
    }
    sent_.push_back(-1);
    return {};
  }

  // Ends the pipeline so far and reads every result in it: the last
  // statement's, or the first failure among them.
  Result<PgResult> Wait() {
    if (!Pq().PQpipelineSync(conn())) return std::unexpected(Failure(nullptr));
    PgResult last, failed;
    bool after_end = false;
    size_t index = 0;
    for (;;) {
      PgResult result(Pq().PQgetResult(conn()));
      if (!result) {
        // Each statement's results end in a null; two in a row mean the
        // connection is gone before the end of the pipeline.
        if (after_end) break;
        after_end = true;
        ++index;
        continue;
      }
      after_end = false;
      const ExecStatusType status = Pq().PQresultStatus(result.get());
      if (status == PGRES_PIPELINE_SYNC) break;
      const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
      // A statement prepared in a failed pipeline was never made.
      if (!ok && index < sent_.size() && sent_[index] >= 0) {
        prepared_[sent_[index]] = false;
      }
      if (ok) {
        last = std::move(result);
      } else if (status != PGRES_PIPELINE_ABORTED && !failed) {
        failed = std::move(result);
      }
    }
    sent_.clear();
    if (failed) {
      const char* state =
          Pq().PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE);
      failed_state_ = state != nullptr ? state : "";
      return std::unexpected(Failure(failed.get()));
    }
    if (Pq().PQstatus(conn()) != CONNECTION_OK || !last) {
      return std::unexpected(Failure(nullptr));
    }
    return last;
  }

  bool EnterPipeline() { return Pq().PQenterPipelineMode(conn()) == 1; }

  // The version of the registry in this database: 0 for none yet. Refuses
  // tables of something else and a newer schema.
  Result<int64_t> SchemaVersion() {
    auto tables = Exec(
        "SELECT table_name FROM information_schema.tables"
        " WHERE table_schema = current_schema()"
        " AND table_name IN ('machines', 'observations',"
        " 'tarn_registry_schema')");
    if (!tables) return std::unexpected(tables.error());
    bool registry = false;
    bool others = false;
    for (int i = 0; i < Pq().PQntuples(tables->get()); ++i) {
      if (Row(tables->get(), i).Bytes(0) == "tarn_registry_schema") {
        registry = true;
      } else {
        others = true;
      }
    }
    if (!registry) {
      if (others) {
        return std::unexpected(
            Refusal("not a machine registry: tables of something else are "
                    "named machines or observations"));
      }
      return 0;
    }
    auto version = Exec("SELECT version FROM tarn_registry_schema");
    if (!version) return std::unexpected(version.error());
    if (Pq().PQntuples(version->get()) != 1) {
      return std::unexpected(
          Refusal("not a machine registry: tarn_registry_schema holds no "
                  "single version"));
    }
    int64_t v = Row(version->get(), 0).Int(0);
    if (v > kPgSchemaVersion) {
      return std::unexpected(
          Refusal("made by a newer tarn_machine_registry (schema version " +
                  std::to_string(v) + "; this one knows up to " +
                  std::to_string(kPgSchemaVersion) + "); left unchanged"));
    }
    return v;
  }

  Result<void> Migrate() {
    if (auto began = Exec("BEGIN"); !began) {
      return std::unexpected(began.error());
    }
    Result<void> done;
    if (auto locked = Exec(kMigrationLock); !locked) {
      done = std::unexpected(locked.error());
    }
    // Another process may have migrated while this one waited.
    Result<int64_t> version = done ? SchemaVersion() : 0;
    if (!version) done = std::unexpected(version.error());
    if (done && *version == 0) {
      auto made =
          Exec("CREATE TABLE tarn_registry_schema (version INTEGER NOT NULL)");
      if (made) made = Exec("INSERT INTO tarn_registry_schema VALUES (0)");
      if (!made) done = std::unexpected(made.error());
    }
    for (int64_t v = done ? *version : kPgSchemaVersion; v < kPgSchemaVersion;
         ++v) {
      for (const char* const* sql = kMigrations[v]; *sql && done; ++sql) {
        if (auto ran = Exec(*sql); !ran) done = std::unexpected(ran.error());
      }
      if (!done) break;
      const std::string set =
          "UPDATE tarn_registry_schema SET version = " + std::to_string(v + 1);
      if (auto ran = Exec(set.c_str()); !ran) {
        done = std::unexpected(ran.error());
        break;
      }
    }
    if (done) done = Commit();
    if (!done) Rollback();
    return done;
  }

  // The common case in one short statement: a registry already there.
  // Outside a transaction only: its failure would end one.
  Result<int64_t> QuickPgSchemaVersion() {
    auto version = Exec("SELECT version FROM tarn_registry_schema");
    if (!version) {
      if (failed_state_ == kUndefinedTable) return SchemaVersion();
      return std::unexpected(version.error());
    }
    if (Pq().PQntuples(version->get()) != 1) return SchemaVersion();
    const int64_t v = Row(version->get(), 0).Int(0);
    if (v > kPgSchemaVersion) return SchemaVersion();
    return v;
  }

  Result<void> Configure(OpenMode mode) {
    auto version = QuickPgSchemaVersion();
    if (!version) return std::unexpected(version.error());
    if (mode == OpenMode::kWrite ||
        (mode == OpenMode::kUpdate && *version > 0)) {
      writable_ = true;
      if (*version < kPgSchemaVersion) return Migrate();
      return {};
    }
    if (mode == OpenMode::kUpdate) {
      // Nothing to remove from, and nothing is created for it.
      writable_ = true;
      empty_ = true;
      return {};
    }
    if (*version == 0) {
      // Never written to: reads as an empty registry, and stays untouched.
      empty_ = true;
    }
    return {};
  }

  Result<void> BeginWrite() override {
    if (!writable_) return std::unexpected(Refusal("opened for reading only"));
    if (empty_) return {};
    // Read committed, so that each statement after the lock sees every
    // commit made before it was granted; a snapshot taken at BEGIN would
    // not.
    if (auto began = QueueText("BEGIN ISOLATION LEVEL READ COMMITTED");
        !began) {
      return began;
    }
    // The writer lock: one row every writer updates-locks first.
    if (auto locked =
            Exec("SELECT version FROM tarn_registry_schema FOR UPDATE");
        !locked) {
      Rollback();
      return std::unexpected(locked.error());
    }
    next_machine_ = next_observation_ = 0;
    return {};
  }

  Result<void> BeginRead() override {
    if (empty_) return {};
    // Its failure, if any, comes with the first read.
    return QueueText("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  }

  Result<void> Commit() override {
    if (sent_.empty() && Pq().PQtransactionStatus(conn()) == PQTRANS_IDLE) {
      return {};
    }
    next_machine_ = next_observation_ = 0;
    auto committed = Exec("COMMIT");
    if (!committed) return std::unexpected(committed.error());
    // A transaction with a failed statement in it rolls back on COMMIT.
    if (std::string_view(Pq().PQcmdStatus(committed->get())) != "COMMIT") {
      return std::unexpected(Refusal("the transaction was rolled back"));
    }
    return {};
  }

  void Rollback() override {
    next_machine_ = next_observation_ = 0;
    if (Pq().PQstatus(conn()) == CONNECTION_OK &&
        (!sent_.empty() || Pq().PQtransactionStatus(conn()) != PQTRANS_IDLE)) {
      (void)Exec("ROLLBACK");
    }
  }

  Result<std::optional<MachineRow>> FindLabel(std::string_view label) override {
    if (empty_) return std::nullopt;
    return OneMachine(Run(kFindLabel, Params().Bytes(label)));
  }

  Result<std::optional<MachineRow>> FindMachine(int64_t id) override {
    if (empty_) return std::nullopt;
    return OneMachine(Run(kFindMachine, Params().Int(id)));
  }

  Result<std::vector<MachineRow>> FindSharing(
      const Identity& identity) override {
    if (empty_) return std::vector<MachineRow>{};
    auto result =
        Run(kFindSharing, Params()
                              .OptionalBytes(identity.product_id)
                              .OptionalBytes(identity.hardware_address));
    if (!result) return std::unexpected(result.error());
    std::vector<MachineRow> rows;
    for (int i = 0; i < Pq().PQntuples(result->get()); ++i) {
      rows.push_back(ReadMachine(Row(result->get(), i)));
    }
    return rows;
  }

  Result<std::optional<ObservationRow>> LastObservation(
      int64_t machine_id) override {
    if (empty_) return std::nullopt;
    auto result = Run(kLastObservation, Params().Int(machine_id));
    if (!result) return std::unexpected(result.error());
    if (Pq().PQntuples(result->get()) == 0) return std::nullopt;
    return ReadObservation(Row(result->get(), 0));
  }

  Result<int64_t> InsertMachine(const MachineRow& machine) override {
    if (auto known = KnowHighestIds(); !known) {
      return std::unexpected(known.error());
    }
    const int64_t id = machine.id != 0 ? machine.id : next_machine_;
    next_machine_ = std::max(next_machine_, id + 1);
    auto queued = Queue(kInsertMachine,
                        Params()
                            .Int(id)
                            .Bytes(machine.label)
                            .OptionalBytes(machine.identity.product_id)
                            .OptionalBytes(machine.identity.hardware_address)
                            .Bytes(machine.enrolled_at));
    if (!queued) return std::unexpected(queued.error());
    return id;
  }

  Result<void> SetIdentity(int64_t machine_id,
                           const Identity& identity) override {
    return Queue(kSetIdentity, Params()
                                   .Int(machine_id)
                                   .OptionalBytes(identity.product_id)
                                   .OptionalBytes(identity.hardware_address));
  }

  Result<int64_t> InsertObservation(const ObservationRow& o) override {
    if (auto known = KnowHighestIds(); !known) {
      return std::unexpected(known.error());
    }
    const int64_t id = o.id != 0 ? o.id : next_observation_;
    next_observation_ = std::max(next_observation_, id + 1);
    auto queued =
        Queue(kInsertObservation, Params()
                                      .Int(id)
                                      .Int(o.machine_id)
                                      .Bytes(o.observed_at)
                                      .Bytes(o.event)
                                      .Bytes(o.code)
                                      .Bytes(o.elements.product_id)
                                      .Bytes(o.elements.hardware_address)
                                      .Bytes(o.elements.internal_address)
                                      .Bytes(o.elements.external_address)
                                      .Bytes(o.key_file)
                                      .Bytes(o.warnings)
                                      .Bytes(o.changed));
    if (!queued) return std::unexpected(queued.error());
    return id;
  }

  Result<bool> ForgetLabel(std::string_view label) override {
    if (empty_) return false;
    // The highest id may go with it, and be free again, as in SQLite.
    next_machine_ = next_observation_ = 0;
    auto result = Run(kForget, Params().Bytes(label));
    if (!result) return std::unexpected(result.error());
    return std::string_view(Pq().PQcmdTuples(result->get())) != "0";
  }

  Result<void> EachMachine(
      const std::function<bool(const MachineRow&)>& visit) override {
    if (empty_) return {};
    return Pages(
        [this](int64_t after) {
          return Run(kMachinesAfter, Params().Int(after));
        },
        [&visit](const Row& row) { return visit(ReadMachine(row)); });
  }

  Result<void> EachMachineWithLast(
      const std::function<bool(const MachineRow&,
                               const std::optional<ObservationRow>&)>& visit)
      override {
    if (empty_) return {};
    return Pages(
        [this](int64_t after) {
          return Run(kMachinesWithLastAfter, Params().Int(after));
        },
        [&visit](const Row& row) {
          return visit(ReadMachine(row), ReadLastObservation(row));
        });
  }

  Result<void> EachObservation(
      const std::function<bool(const ObservationRow&)>& visit) override {
    if (empty_) return {};
    return Pages(
        [this](int64_t after) {
          return Run(kObservationsAfter, Params().Int(after));
        },
        [&visit](const Row& row) { return visit(ReadObservation(row)); });
  }

  Result<void> EachObservationOf(
      int64_t machine_id,
      const std::function<bool(const ObservationRow&)>& visit) override {
    if (empty_) return {};
    return Pages(
        [this, machine_id](int64_t after) {
          return Run(kObservationsOfAfter, Params().Int(machine_id).Int(after));
        },
        [&visit](const Row& row) { return visit(ReadObservation(row)); });
  }

  // One statement, not pages: each page would group the whole table again.
  Result<void> EachSharingMachine(
      const std::function<bool(const MachineRow&)>& visit) override {
    if (empty_) return {};
    auto result = Run(kSharingMachines, Params());
    if (!result) return std::unexpected(result.error());
    for (int i = 0; i < Pq().PQntuples(result->get()); ++i) {
      if (!visit(ReadMachine(Row(result->get(), i)))) break;
    }
    return {};
  }

  Result<bool> Empty() override {
    if (empty_) return true;
    auto result = Run(kEmpty, Params());
    if (!result) return std::unexpected(result.error());
    return Row(result->get(), 0).Int(0) != 0;
  }

 private:
  // Learns the next free ids, once per write transaction.
  Result<void> KnowHighestIds() {
    if (next_machine_ != 0) return {};
    auto highest = Run(kHighestIds, Params());
    if (!highest) return std::unexpected(highest.error());
    next_machine_ = Row(highest->get(), 0).Int(0) + 1;
    next_observation_ = Row(highest->get(), 0).Int(1) + 1;
    return {};
  }

  Result<std::optional<MachineRow>> OneMachine(Result<PgResult> result) {
    if (!result) return std::unexpected(result.error());
    if (Pq().PQntuples(result->get()) == 0) return std::nullopt;
    return ReadMachine(Row(result->get(), 0));
  }

  // Visits a table a page at a time, each page the rows after the last id
  // of the one before (the first column), until `visit` says stop.
  template <typename Fetch, typename Visit>
  Result<void> Pages(const Fetch& fetch, const Visit& visit) {
    for (int64_t after = 0;;) {
      auto page = fetch(after);
      if (!page) return std::unexpected(page.error());
      const int rows = Pq().PQntuples(page->get());
      for (int i = 0; i < rows; ++i) {
        Row row(page->get(), i);
        if (!visit(row)) return {};
        after = row.Int(0);
      }
      if (rows < kPage) return {};
    }
  }

  Connection connection_;
  std::string where_;
  std::string password_;
  const std::vector<StatementText> statements_ = Statements();
  bool prepared_[kStatementCount] = {};
  // Statements sent and not yet read back: the statement id of a
  // preparation, -1 for any other.
  std::vector<int> sent_;
  // The SQLSTATE of the last failure.
  std::string failed_state_;
  // The next free ids while the writer lock is held; 0 when not known.
  int64_t next_machine_ = 0;
  int64_t next_observation_ = 0;
  bool writable_ = false;
  bool empty_ = false;
};

std::string Where(PGconn* conn) {
  const char* db = Pq().PQdb(conn);
  const char* host = Pq().PQhost(conn);
  const char* port = Pq().PQport(conn);
  std::string where =
      "PostgreSQL database " + utils::QuoteForMessage(db ? db : "");
  where += " on " + utils::QuoteForMessage(host ? host : "");
  if (port != nullptr && *port != '\0') {
    where += " port " + utils::QuoteForMessage(port);
  }
  return where;
}

}  // namespace

// lower() under the C collation folds ASCII letters only, a byte at a time;
// translate() with the 26 letters, which does the same, took seven times as
// long, and duplicates folds every element twice.
std::string PgFolded(std::string_view operand) {
  return "decode(lower(encode(" + std::string(operand) +
         ", 'escape') COLLATE \"C\"), 'escape')";
}

Result<std::unique_ptr<Store>> OpenPgStore(const std::string& conninfo,
                                           OpenMode mode) {
  if (auto loaded = LoadLibPq(); !loaded) {
    return std::unexpected(loaded.error());
  }
  // libpq's parse errors may quote the string, password and all.
  char* parse_error = nullptr;
  Options options(Pq().PQconninfoParse(conninfo.c_str(), &parse_error));
  Pq().PQfreemem(parse_error);
  if (!options) {
    return std::unexpected(utils::ErrorValue{
        "not a valid PostgreSQL connection URI (the URI is not shown: it "
        "may hold a password)"});
  }
  std::string password;
  for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val) password = o->val;
  }

  const std::string timeout = std::to_string(kDefaultConnectTimeout);
  std::vector<const char*> keys = {"fallback_application_name"};
  std::vector<const char*> values = {"tarn_machine_registry"};
  const char* env_timeout = std::getenv("PGCONNECT_TIMEOUT");
  if (env_timeout == nullptr || *env_timeout == '\0') {
    // Before dbname: a connect_timeout in the string comes later and wins.
    keys.push_back("connect_timeout");
    values.push_back(timeout.c_str());
  }
  keys.push_back("dbname");
  values.push_back(conninfo.c_str());
  // Labels are UTF-8, whatever the environment says.
  keys.push_back("client_encoding");
  values.push_back("UTF8");
  keys.push_back(nullptr);
  values.push_back(nullptr);

  Connection connection(Pq().PQconnectdbParams(keys.data(), values.data(), 1));
  if (!connection) {
    return std::unexpected(utils::ErrorValue{"out of memory"});
  }
  if (const char* pass = Pq().PQpass(connection.get());
      pass != nullptr && password.empty()) {
    password = pass;
  }
  const std::string where = Where(connection.get());
  auto store = std::make_unique<PgStore>(std::move(connection), where,
                                         std::move(password));
  if (Pq().PQstatus(store->conn()) != CONNECTION_OK) {
    return std::unexpected(store->Refusal(
        "cannot connect: " +
        utils::QuoteForMessage(FirstLine(Pq().PQerrorMessage(store->conn())))));
  }
  if (!store->EnterPipeline()) return std::unexpected(store->Failure(nullptr));
  // No client, this one stalled or any other, holds the writer lock over a
  // transaction it has stopped working on: the server ends it. A round trip
  // of its own: queued with the first statement, it would share that one's
  // implicit transaction, and be undone with it where the registry's tables
  // do not exist yet.
  if (auto set = store->Exec(kIdleTimeout); !set) {
    return std::unexpected(set.error());
  }
  if (auto configured = store->Configure(mode); !configured) {
    return std::unexpected(configured.error());
  }
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace tarn::registry
