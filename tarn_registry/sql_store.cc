/*
 * Opens a database as a registry, brings its schema up to date, and brackets the store's work in
 * transactions and bulk loads. Open settles version_, writable_ and empty_, and the rest steers by
 * them: the version picks the statement texts, and with empty_ set a transaction begins and ends
 * without reaching the database. Rows held for a bulk copy go out before a read, at the end of a
 * load or at the commit; a rollback drops them. A load still open is ended by the commit.
 */
#include "tarn_registry/sql_store.h"

#include <string>
#include <utility>

#include "tarn_registry/sql_statements.h"
#include "tarn_registry/sql_store_impl.h"

namespace tarn::registry {

Result<void> SqlStore::Open(OpenMode mode, const OpenSteps& steps) {
  TARN_ASSIGN_OR_RETURN(const Found found, dialect_.probe(*db_, false));
  TARN_ASSIGN_OR_RETURN(int64_t version, Recognised(found));
  // With five migrations known, a registry at version 3 is migrated in every mode but kRead, which
  // reads it as it is; a database at 0 gets a registry only under kWrite.
  if (mode != OpenMode::kRead && version < Current() &&
      (version > 0 || mode == OpenMode::kWrite)) {
    TARN_ASSIGN_OR_RETURN(version, Migrate(steps));
  }
  version_ = version;
  writable_ = mode != OpenMode::kRead;
  // Holds no registry: reads as an empty one, and stays untouched.
  empty_ = version == 0;
  // Returns before any statement is set, so a method that queries must check empty_ first.
  if (empty_) return {};
  db_->SetStatements(Statements(dialect_, version_));
  if (writable_ && steps.writer_ready) return steps.writer_ready();
  return {};
}

Result<void> SqlStore::BeginWrite() {
  if (!writable_) {
    return std::unexpected(db_->Refusal("opened for reading only"));
  }
  // Ids learnt in an earlier transaction may since have been taken by another writer.
  next_machine_ = next_observation_ = 0;
  if (empty_) return {};
  TARN_RETURN_IF_ERROR(db_->Begin(true));
  if (*dialect_.writer_lock != '\0') {
    if (auto locked = db_->Exec(dialect_.writer_lock); !locked) {
      // Begin has succeeded by now: without this the connection would stay inside the transaction.
      db_->Rollback();
      return locked;
    }
  }
  return {};
}

Result<void> SqlStore::BeginRead() {
  if (empty_) return {};
  TARN_RETURN_IF_ERROR(db_->Begin(false));
  // A store of the current version or a newer one takes the statements
  // it has already: a round trip spared on every read.
  if (*dialect_.read_version == '\0' || version_ >= Current()) return {};
  int64_t version = version_;
  if (auto read = db_->Exec(dialect_.read_version,
                            [&](const SqlRow& row) {
                              version = row.Int(0);
                              return false;
                            });
      !read) {
    db_->Rollback();
    return read;
  }
  // Opened at version 3 and since migrated to 5 by another process, the store changes to the
  // statements for 5 before the transaction's first read.
  if (version != version_) {
    version_ = version;
    db_->SetStatements(Statements(dialect_, version_));
  }
  return {};
}

Result<void> SqlStore::BeginReadOnce() {
  if (empty_) return {};
  // A store that may have moved on reads its version first: two reads.
  if (*dialect_.read_version != '\0' && version_ < Current()) {
    return BeginRead();
  }
  return db_->BeginOnce();
}

Result<void> SqlStore::Commit() {
  next_machine_ = next_observation_ = 0;
  if (empty_) return {};
  // Never a registry committed without its keys and indexes.
  if (auto flushed = loading_ ? EndLoad() : Flush(); !flushed) {
    db_->Rollback();
    return flushed;
  }
  return db_->Commit();
}

void SqlStore::Rollback() {
  next_machine_ = next_observation_ = 0;
  loading_ = false;
  // Left in place, these rows would go out with the next transaction's first flush.
  held_machines_.clear();
  held_observations_.clear();
  if (!empty_) db_->Rollback();
}

// Runs a write transaction of its own, so it must not be called inside one. Taking the lock,
// writing and committing can each report the failure.
Result<void> SqlStore::ProbeWrite() {
  TARN_RETURN_IF_ERROR(Writable());
  if (empty_) return {};
  TARN_RETURN_IF_ERROR(BeginWrite());
  if (auto wrote = db_->Exec(dialect_.probe_write); !wrote) {
    Rollback();
    return wrote;
  }
  return Commit();
}

Result<void> SqlStore::BeginLoad() {
  TARN_RETURN_IF_ERROR(Writable());
  for (const char* sql : dialect_.before_load) {
    TARN_RETURN_IF_ERROR(db_->Exec(sql));
  }
  loading_ = true;
  return {};
}

Result<void> SqlStore::Analyze() {
  if (empty_ || *dialect_.analyze == '\0') return {};
  return db_->Exec(dialect_.analyze);
}

Result<void> SqlStore::EndLoad() {
  TARN_RETURN_IF_ERROR(Writable());
  // Comes before after_load, whose statements go over every row at once and so need the last batch
  // in place.
  TARN_RETURN_IF_ERROR(Flush());
  if (!loading_) return {};
  loading_ = false;
  for (const char* sql : dialect_.after_load) {
    TARN_RETURN_IF_ERROR(db_->Exec(sql));
  }
  // Until autovacuum came by, the planner would take the loaded tables for
  // empty ones and answer each lookup with a walk of them.
  return Analyze();
}

Result<bool> SqlStore::Empty() {
  bool empty = true;
  if (empty_) return empty;
  TARN_RETURN_IF_ERROR(Read(kEmpty, SqlParams(), [&](const SqlRow& row) {
    empty = row.Int(0) != 0;
    return false;
  }));
  return empty;
}

Result<void> SqlStore::Read(size_t id, const SqlParams& params,
                            RowVisitor row) {
  TARN_RETURN_IF_ERROR(Flush());
  return db_->Query(id, params, row);
}

Result<void> SqlStore::Writable() const {
  if (!writable_) {
    return std::unexpected(db_->Refusal("opened for reading only"));
  }
  if (empty_) {
    return std::unexpected(db_->Refusal("holds no registry to write into"));
  }
  return {};
}

Result<int64_t> SqlStore::Recognised(const Found& found) const {
  if (found.what == Found::What::kForeign) {
    return std::unexpected(
        db_->Refusal("not a machine registry: " + found.why));
  }
  if (found.what == Found::What::kNothing) return 0;
  if (found.version > Current()) {
    return std::unexpected(
        db_->Refusal("made by a newer tarn_machine_registry (schema version " +
                     std::to_string(found.version) + "; this one knows up to " +
                     std::to_string(Current()) + "); left unchanged"));
  }
  return found.version;
}

Result<int64_t> SqlStore::Migrate(const OpenSteps& steps) {
  // A lambda, so that each early return inside it comes out at the one rollback below.
  auto migrated = [&]() -> Result<int64_t> {
    for (const char* sql : dialect_.migration_begin) {
      TARN_RETURN_IF_ERROR(db_->Exec(sql));
    }
    TARN_ASSIGN_OR_RETURN(const Found found, dialect_.probe(*db_, true));
    TARN_ASSIGN_OR_RETURN(int64_t version, Recognised(found));
    // Judged by the second probe: where another process made the registry meanwhile, may_create is
    // not asked.
    if (version == 0 && steps.may_create) {
      TARN_RETURN_IF_ERROR(steps.may_create());
    }
    // From version 3 with five known, entries 3 and 4 run, recording 4 and then 5. Where another
    // process has finished already, none run.
    for (; version < Current(); ++version) {
      for (const char* sql : dialect_.migrations[version]) {
        TARN_RETURN_IF_ERROR(db_->Exec(sql));
      }
      TARN_RETURN_IF_ERROR(db_->Exec(dialect_.set_version(version + 1)));
    }
    TARN_RETURN_IF_ERROR(db_->Commit());
    return version;
  }();
  if (!migrated) db_->Rollback();
  return migrated;
}

// The store keeps a reference to `dialect`, which must outlive it. When Open fails, the store is
// destroyed along with its hold on the connection.
Result<std::unique_ptr<Store>> OpenSqlStore(
    std::unique_ptr<SqlConnection> connection, const SqlDialect& dialect,
    OpenMode mode, const OpenSteps& steps) {
  auto store = std::make_unique<SqlStore>(std::move(connection), dialect);
  TARN_RETURN_IF_ERROR(store->Open(mode, steps));
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace tarn::registry
