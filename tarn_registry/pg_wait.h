#ifndef TARN_TARN_REGISTRY_PG_WAIT_H_
#define TARN_TARN_REGISTRY_PG_WAIT_H_

// How long a PostgreSQL connection (pg_connection.h) waits for its server:
// the socket settings a bound gives libpq, and the wait for each result,
// bounded and cancelled by the client itself. Only once libpq is loaded
// (libpq.h).

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tarn_registry/libpq.h"
#include "utils/base/scoped.h"

namespace tarn::registry {

// The connection parameters a bound (StoreBound) sets, before the string's
// own, which win: connect_timeout, and with a bound TCP keepalives and
// tcp_user_timeout.
struct PgSocketSettings {
  std::string connect_timeout;
  std::vector<std::pair<const char*, std::string>> keepalives;
};
PgSocketSettings SocketSettings(std::chrono::milliseconds bound);

// What libpq is given to connect to `conninfo` (as dbname, after the
// settings it may override): the socket's settings, unless
// PGCONNECT_TIMEOUT gives the connect_timeout, the application's name and
// the client's encoding.
class PgConnectKeys {
 public:
  PgConnectKeys(const std::string& conninfo, const char* application,
                std::chrono::milliseconds bound);
  PgConnectKeys(const PgConnectKeys&) = delete;
  PgConnectKeys& operator=(const PgConnectKeys&) = delete;

  const char* const* keys() const { return keys_.data(); }
  const char* const* values() const { return values_.data(); }

 private:
  const PgSocketSettings socket_;
  std::vector<const char*> keys_;
  std::vector<const char*> values_;
};

class PgWait {
 public:
  // `bound` zero: as long as the server takes.
  explicit PgWait(std::chrono::milliseconds bound);

  // The next result of `connection`, waited for no longer than the bound
  // and never past a cancel; null once the connection is given up on.
  PGresult* Next(PGconn* connection);
  // From any thread: wakes the wait under way through a descriptor of its
  // own (libpq's socket may be closed by the other thread meanwhile), and
  // makes every later one give up.
  void Cancel();
  // Whether `connection` may be sent more: false once given up on (here,
  // where a cancel came first).
  bool Usable(PGconn* connection);
  // Why the connection was given up on; "" while it was not.
  const std::string& given_up() const { return given_up_; }

 private:
  PGresult* GiveUp(PGconn* connection, std::string why);

  std::chrono::milliseconds bound_;
  utils::ScopedFd wake_;
  std::atomic<bool> cancelled_{false};
  std::string given_up_;
};

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_PG_WAIT_H_
