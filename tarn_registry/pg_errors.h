#ifndef TARN_TARN_REGISTRY_PG_ERRORS_H_
#define TARN_TARN_REGISTRY_PG_ERRORS_H_

// What a PostgreSQL connection's failures say (pg_connection.h): the
// database and host, libpq's or the server's reason, and never the
// password. Only once libpq is loaded (libpq.h).

#include <string>
#include <string_view>
#include <utility>

#include "tarn_registry/libpq.h"
#include "utils/base/error_value.h"

namespace tarn::registry {

// The first line of one of libpq's messages, which end in a newline and
// may run over several lines: what happened.
std::string FirstLine(const char* message);

// The kind of a failure the server reports with SQLSTATE `state`: the one
// place its codes are told apart (kFailed for any not named here).
utils::ErrorKind KindOfState(std::string_view state);

// "PostgreSQL database "<name>" on "<host>"", and its port where one is
// given: how messages name the database `connection` is to.
std::string Where(PGconn* connection);

class PgErrors {
 public:
  // `where` (Where) begins each message; `password`, where one is known,
  // is never shown in one.
  PgErrors(std::string where, std::string password)
      : where_(std::move(where)), password_(std::move(password)) {}

  // "<where>: <why>".
  utils::ErrorValue Refusal(std::string_view why) const;
  // What went wrong with `result`, or with the connection where it is
  // null; of the kind KindOfState gives, and kConnectionLost where the
  // connection or the server went. Reads what the server sent
  // last where it sent no reason, so that a connection it closed shows as
  // lost.
  utils::ErrorValue Failure(PGconn* connection, const PGresult* result) const;

 private:
  std::string Scrubbed(std::string text) const;

  std::string where_;
  std::string password_;
};

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_PG_ERRORS_H_
