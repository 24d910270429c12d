#ifndef TARN_TARN_REGISTRY_PG_CONNECTION_H_
#define TARN_TARN_REGISTRY_PG_CONNECTION_H_

// An SqlConnection to a PostgreSQL server, through libpq (loaded when the
// first one is opened: libpq.h), in pipeline mode: queued writes go to the
// server with the next statement that is waited for, in one round trip.
//
// The connection string is libpq's own: a URI, with every libpq parameter
// as a query parameter, and the PG* environment variables, the password
// file and the service file as libpq documents them. A connection gives up
// after kDefaultConnectTimeout seconds unless the string or
// PGCONNECT_TIMEOUT says otherwise. Messages name the database and the
// host, never the connection string or the password.

#include <memory>
#include <string>

#include "tarn_registry/sql_connection.h"
#include "tarn_registry/store.h"  // StoreBound

namespace tarn::registry {

inline constexpr int kDefaultConnectTimeout = 10;

// `application` is the name the server shows for the connection unless
// the string gives one. With a bound, each wait for the server lasts no
// longer than it, and then the connection is given up (kind kBusy).
Result<std::unique_ptr<SqlConnection>> OpenPgConnection(
    const std::string& conninfo, const char* application,
    StoreBound bound = {});

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_PG_CONNECTION_H_
