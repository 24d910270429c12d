#include "tarn_registry/pg_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "tarn_registry/pg_connection.h"  // kDefaultConnectTimeout

namespace tarn::registry {

PgSocketSettings SocketSettings(std::chrono::milliseconds bound) {
  PgSocketSettings settings;
  if (bound.count() <= 0) {
    settings.connect_timeout = std::to_string(kDefaultConnectTimeout);
    return settings;
  }
  // libpq takes whole seconds, and takes less than 2 as 2.
  const auto seconds = std::max<int64_t>(
      2, std::chrono::ceil<std::chrono::seconds>(bound).count());
  settings.connect_timeout = std::to_string(seconds);
  // A peer gone without a word (a host down, a link cut) is seen within
  // about the bound on a connection idle or sending; one that still
  // acknowledges but never answers only by the wait's own bound (Next).
  settings.keepalives = {
      {"keepalives", "1"},
      {"keepalives_idle", std::to_string(seconds)},
      {"keepalives_interval", "1"},
      {"keepalives_count", "3"},
      {"tcp_user_timeout", std::to_string(bound.count())},
  };
  return settings;
}

PgConnectKeys::PgConnectKeys(const std::string& conninfo,
                             const char* application,
                             std::chrono::milliseconds bound)
    : socket_(SocketSettings(bound)) {
  keys_ = {"fallback_application_name"};
  values_ = {application};
  const char* env_timeout = std::getenv("PGCONNECT_TIMEOUT");
  if (env_timeout == nullptr || *env_timeout == '\0') {
    // Before dbname: a connect_timeout in the string comes later and wins.
    keys_.push_back("connect_timeout");
    values_.push_back(socket_.connect_timeout.c_str());
  }
  for (const auto& [key, value] : socket_.keepalives) {
    keys_.push_back(key);
    values_.push_back(value.c_str());
  }
  keys_.push_back("dbname");
  values_.push_back(conninfo.c_str());
  // Labels are UTF-8, whatever the environment says.
  keys_.push_back("client_encoding");
  values_.push_back("UTF8");
  keys_.push_back(nullptr);
  values_.push_back(nullptr);
}

PgWait::PgWait(std::chrono::milliseconds bound)
    : bound_(bound), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void PgWait::Cancel() {
  cancelled_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

bool PgWait::Usable(PGconn* connection) {
  if (cancelled_ && given_up_.empty()) {
    GiveUp(connection, "the call was cancelled");
  }
  return given_up_.empty();
}

// The bound is kept here, by the client: a server stopped with its
// connection open (a backend sent SIGSTOP, a host frozen) keeps no
// statement_timeout, and on loopback no keepalive sees it.
PGresult* PgWait::Next(PGconn* connection) {
  if (!given_up_.empty()) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  while (Pq().PQisBusy(connection) && Pq().PQsocket(connection) >= 0) {
    if (cancelled_) return GiveUp(connection, "the call was cancelled");
    int timeout = -1;
    if (bound_.count() > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return GiveUp(connection, "no answer within " +
                                      std::to_string(bound_.count()) + " ms");
      }
      timeout = static_cast<int>(left.count());
    }
    pollfd wait[2] = {{Pq().PQsocket(connection), POLLIN, 0},
                      {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(wait, 2, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && wait[0].revents != 0 && !Pq().PQconsumeInput(connection)) {
      break;
    }
  }
  return Pq().PQgetResult(connection);
}

// Ends this side of the exchange: the server, once it reads on, finds the
// connection gone and undoes the transaction.
PGresult* PgWait::GiveUp(PGconn* connection, std::string why) {
  given_up_ = std::move(why);
  if (const int socket = Pq().PQsocket(connection); socket >= 0) {
    ::shutdown(socket, SHUT_RDWR);
  }
  (void)Pq().PQconsumeInput(connection);
  return nullptr;
}

}  // namespace tarn::registry
