#ifndef TARN_TESTS_UTIL_PG_SERVER_H_
#define TARN_TESTS_UTIL_PG_SERVER_H_

// A PostgreSQL server of the test's own, from Debian's postgresql package:
// initdb into a scratch folder, run as an unprivileged user, listening on a
// Unix socket in that folder (and on 127.0.0.1 when asked), stopped and
// removed with everything in it when the object goes. Tests that need it
// fail, never skip, when it cannot start.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>

namespace tarn::testing {

class PgServer {
 public:
  struct Options {
    // Also listen on 127.0.0.1 at a free port.
    bool tcp = false;
    // When not empty, the superuser "tarn" needs this password
    // (scram-sha-256) on every connection; else connections are trusted.
    std::string password;
  };

  // Starts a fresh server; the error holds the server's own log.
  static std::expected<std::unique_ptr<PgServer>, std::string> Start(
      const Options& options);
  static std::expected<std::unique_ptr<PgServer>, std::string> Start() {
    return Start(Options{});
  }
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // A libpq URI for `database` over the Unix socket, as user "tarn", with
  // no password in it.
  std::string SocketUri(const std::string& database = "postgres") const;
  // The same over TCP on 127.0.0.1 (Options::tcp only).
  std::string TcpUri(const std::string& database = "postgres") const;
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

  // Makes a database owned by "tarn"; false when psql fails.
  bool CreateDatabase(const std::string& name) const;
  // Runs one SQL text with psql as "tarn"; its output, or nullopt-like
  // error text behind the expected.
  std::expected<std::string, std::string> Psql(const std::string& database,
                                               const std::string& sql) const;

  // Stops the server at once, as a crash would (pg_ctl -m immediate).
  void Kill();
  // Starts it again on the same folder and port after Kill.
  bool Restart();

 private:
  PgServer() = default;
  bool StartServer(std::string* log);

  std::string dir_;
  std::string data_;
  int port_ = 0;
  bool tcp_ = false;
  std::string password_;
  bool running_ = false;
};

// Where Debian keeps the server's programs (initdb, pg_ctl, postgres).
std::string PgBinDir();

// The one server of a test binary, started on first use for all its cases;
// nullptr, with the server's log in `why` (when given), if it cannot start.
PgServer* SharedPg(std::string* why);
// The same for a caller that cannot go on without it: with no server, a
// test failure and abort, so that every case fails and none skips.
PgServer& SharedPgOrAbort();
// A new database on the shared server, owned by "tarn": its socket URI, or
// "" after a test failure saying why.
std::string FreshPgDatabase();

}  // namespace tarn::testing

#endif  // TARN_TESTS_UTIL_PG_SERVER_H_
