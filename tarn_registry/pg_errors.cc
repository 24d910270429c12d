#include "tarn_registry/pg_errors.h"

#include "utils/base/strings.h"

namespace tarn::registry {
utils::ErrorKind KindOfState(std::string_view state) {
  // A table that is not there.
  if (state == "42P01") return utils::ErrorKind::kNotFound;
  // The server shutting down or refusing connections for now (57P), or the
  // connection failing (08): what was under way is undone.
  if (state.starts_with("57P") || state.starts_with("08")) {
    return utils::ErrorKind::kConnectionLost;
  }
  // statement_timeout, lock_timeout, no connection slot free: the server
  // is there, and busy.
  if (state == "57014" || state == "55P03" || state == "53300") {
    return utils::ErrorKind::kBusy;
  }
  if (state == "53100") return utils::ErrorKind::kNoSpace;  // disk_full
  return utils::ErrorKind::kFailed;
}

std::string FirstLine(const char* message) {
  std::string_view text = message == nullptr ? "" : message;
  text = text.substr(0, text.find('\n'));
  return std::string(utils::Trim(text));
}

std::string Where(PGconn* connection) {
  const char* db = Pq().PQdb(connection);
  const char* host = Pq().PQhost(connection);
  const char* port = Pq().PQport(connection);
  std::string where =
      "PostgreSQL database " + utils::QuoteForMessage(db ? db : "");
  where += " on " + utils::QuoteForMessage(host ? host : "");
  if (port != nullptr && *port != '\0') {
    where += " port " + utils::QuoteForMessage(port);
  }
  return where;
}

utils::ErrorValue PgErrors::Refusal(std::string_view why) const {
  return utils::ErrorValue{Scrubbed(where_ + ": " + std::string(why))};
}

utils::ErrorValue PgErrors::Failure(PGconn* connection,
                                    const PGresult* result) const {
  std::string reason;
  utils::ErrorKind kind = utils::ErrorKind::kFailed;
  if (result != nullptr) {
    reason =
        FirstLine(Pq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
    const char* state = Pq().PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (state != nullptr) kind = KindOfState(state);
  }
  if (reason.empty()) reason = FirstLine(Pq().PQerrorMessage(connection));
  // A failure the server did not send (a write to a closed socket, above
  // all) leaves the connection looking sound until its end is read.
  if (result == nullptr ||
      Pq().PQresultErrorField(result, PG_DIAG_SQLSTATE) == nullptr) {
    (void)Pq().PQconsumeInput(connection);
  }
  if (Pq().PQstatus(connection) == CONNECTION_BAD) {
    reason = "the connection to the server was lost: " + reason;
    kind = utils::ErrorKind::kConnectionLost;
  }
  utils::ErrorValue error = Refusal(utils::QuoteForMessage(reason));
  error.kind = kind;
  return error;
}

std::string PgErrors::Scrubbed(std::string text) const {
  if (password_.empty()) return text;
  for (size_t at; (at = text.find(password_)) != std::string::npos;) {
    text.replace(at, password_.size(), "***");
  }
  return text;
}

}  // namespace tarn::registry
