#ifndef TARN_TARN_REGISTRY_PG_STORE_H_
#define TARN_TARN_REGISTRY_PG_STORE_H_

// The registry in a PostgreSQL database, for desks and services that share
// one registry: its connection (pg_connection.h) and its dialect
// (sql_store.h).
//
// The schema is versioned in the table tarn_registry_schema and migrated
// under an advisory lock, so two processes starting at once migrate it
// once. Writers queue on the row of that table, so that a write transaction
// sees every commit before it and none during it, as with SQLite; readers
// see one snapshot and never wait.

#include <memory>
#include <string>
#include <string_view>

#include "tarn_registry/pg_connection.h"  // kDefaultConnectTimeout
#include "tarn_registry/store.h"

namespace tarn::registry {

// The schema version this build writes.
inline constexpr int kPgSchemaVersion = 7;

// `operand`, a BYTEA, with its ASCII capitals in lower case and every other
// byte as it is (encode's escape form is ASCII: its escapes hold digits and
// backslashes only): how the store compares elements, and the expression
// its element indexes are on.
std::string PgFolded(std::string_view operand);

// Opens the database `conninfo` names (pg_connection.h) as `mode` says
// (store.h); the database itself must exist.
Result<std::unique_ptr<Store>> OpenPgStore(const std::string& conninfo,
                                           OpenMode mode,
                                           StoreBound bound = {});

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_PG_STORE_H_
