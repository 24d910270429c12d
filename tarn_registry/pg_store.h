#ifndef TARN_TARN_REGISTRY_PG_STORE_H_
#define TARN_TARN_REGISTRY_PG_STORE_H_

// The registry in a PostgreSQL database, for desks and services that share
// one registry.
//
// The connection string is libpq's own: a URI, with every libpq parameter
// as a query parameter, and the PG* environment variables, the password
// file and the service file as libpq documents them. A connection gives up
// after kDefaultConnectTimeout seconds unless the string or PGCONNECT_TIMEOUT
// says otherwise. Messages name the database and the host, never the
// connection string: it may hold a password.
//
// The tables are those of the SQLite store's first version (the element
// keys it later added were not measured here), versioned in the table
// tarn_registry_schema and migrated under an advisory lock, so two processes
// starting at once migrate it once. Writers queue on the row of that table, so
// that a write transaction sees every commit before it and none during it, as
// with SQLite; readers see one snapshot and never wait.

#include <memory>
#include <string>
#include <string_view>

#include "tarn_registry/sqlite_store.h"
#include "tarn_registry/store.h"

namespace tarn::registry {

inline constexpr int kDefaultConnectTimeout = 10;
// The schema version this build writes.
inline constexpr int kPgSchemaVersion = 3;

// `operand`, a BYTEA, with its ASCII capitals in lower case and every other
// byte as it is (encode's escape form is ASCII: its escapes hold digits and
// backslashes only): how the store compares elements, and the expression
// its element indexes are on.
std::string PgFolded(std::string_view operand);

// kRead and kUpdate open a database that was never written to as an empty
// registry and leave it so; kWrite creates the tables (the database itself
// must exist).
Result<std::unique_ptr<Store>> OpenPgStore(const std::string& conninfo,
                                           OpenMode mode);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_PG_STORE_H_
