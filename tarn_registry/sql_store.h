#ifndef TARN_TARN_REGISTRY_SQL_STORE_H_
#define TARN_TARN_REGISTRY_SQL_STORE_H_

// The registry's store written once, over an SqlConnection: its statements,
// its walks, its schema policy (which stores it reads, refuses, migrates).
// What a database does differently is given by its SqlDialect, a table of
// the few texts and steps that differ (sqlite_store.cc, pg_store.cc).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tarn_registry/sql_connection.h"
#include "tarn_registry/store.h"

namespace tarn::registry {

// The schema version, in both dialects, from which the licences table is
// there; a store of an older one holds no licence.
inline constexpr int64_t kLicencesSince = 4;
// Likewise the service's tables: tokens, audit, idempotency.
inline constexpr int64_t kServiceSince = 5;

// What a database holds, as its dialect reads it.
struct Found {
  enum class What {
    kNothing,   // no registry yet, and nothing else in its place
    kRegistry,  // a registry, of `version`
    kForeign,   // something else: `why`
  };
  What what = What::kNothing;
  int64_t version = 0;
  std::string why = {};  // kForeign: "an SQLite file of something else", ...
};

// One of the elements a machine is found by: its column, and the column of
// its key where the dialect keeps one (SqlDialect::key_of).
struct ElementColumn {
  const char* column;
  const char* key;
};
inline constexpr ElementColumn kProductColumn{.column = "product_id",
                                              .key = "product_key"};
inline constexpr ElementColumn kHardwareColumn{.column = "hardware_address",
                                               .key = "hardware_key"};

// Written with designated initialisers (sqlite_store.cc, pg_store.cc): a
// field left out keeps the default given here.
struct SqlDialect {
  // Each schema version's statements: entry i brings version i to i + 1.
  // The first also marks the database as a registry of version 0.
  std::span<const std::span<const char* const>> migrations = {};
  // What the database holds, in one consistent look; `in_transaction`:
  // inside the migration's, where no failing statement may be tried.
  Result<Found> (*probe)(SqlConnection& db, bool in_transaction) = nullptr;
  // Statements that begin a migration's transaction and hold off every
  // other migration until it ends.
  std::span<const char* const> migration_begin = {};
  // The statement that records `version` once migrated to it.
  std::string (*set_version)(int64_t version) = nullptr;
  // Run first in each write transaction, to exclude other writers where
  // the database's BEGIN does not; "" where it does.
  const char* writer_lock = "";
  // Where the statements depend on the version, the statement that reads
  // it, again at each read transaction (a writer may have migrated the
  // database since); "" where they do not.
  const char* read_version = "";
  // A statement that writes what is there already (Store::ProbeWrite).
  const char* probe_write = "";
  // An element (a BLOB or BYTEA) with its ASCII capitals in lower case.
  std::string (*fold)(std::string_view operand) = nullptr;
  // The key of a folded element, stored in ElementColumn::key from schema
  // version `keys_since` on, and looked up before the element itself; null
  // where the dialect keeps no keys.
  std::string (*key_of)(std::string_view folded) = nullptr;
  int64_t keys_since = 0;
  // The schema version from which the idempotency rows have their
  // answer_form (AnswerForm).
  int64_t answer_forms_since = 0;
  // Whether the store fetches in bulk (Store::FetchesInBulk reports it):
  // statements take arrays (SqlParams::BytesList), and a batch's keys are
  // looked up in one statement (EachMachineFor) rather than one at a time,
  // where each statement is a round trip to a server.
  bool fetches_in_bulk = false;
  // Whether the connection copies rows in bulk (SqlConnection::CopyRows):
  // inserts are then held, and sent together before the next statement
  // that reads, or at the commit. Only for a dialect without element keys.
  bool copies = false;
  // Run at Store::BeginLoad and EndLoad: statements that set aside what
  // checks each row as it is inserted, and those that make it again over
  // every row; none where inserting row by row costs little more. Those
  // before leave the tables that rows are copied into emptied in the
  // transaction (SqlConnection::CopyRows).
  std::span<const char* const> before_load = {};
  std::span<const char* const> after_load = {};
  // Brings the planner's statistics of the tables up to date (Analyze, and
  // the end of a load); "" where it keeps none worth the time.
  const char* analyze = "";
};

// What opening does beside the schema policy.
struct OpenSteps {
  // Inside the migration's transaction, before a registry is made where
  // there was none: may refuse.
  std::function<Result<void>()> may_create;
  // For a writer, once the registry is there and current.
  std::function<Result<void>()> writer_ready;
};

// Recognises what `connection` holds and opens it as `mode` says
// (store.h): refuses what is not a registry or is of a newer version than
// `dialect` knows, creates and migrates for writers.
Result<std::unique_ptr<Store>> OpenSqlStore(
    std::unique_ptr<SqlConnection> connection, const SqlDialect& dialect,
    OpenMode mode, const OpenSteps& steps = {});

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_SQL_STORE_H_
