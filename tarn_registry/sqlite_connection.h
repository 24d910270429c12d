#ifndef TARN_TARN_REGISTRY_SQLITE_CONNECTION_H_
#define TARN_TARN_REGISTRY_SQLITE_CONNECTION_H_

// An SqlConnection to an SQLite database. Writers wait for each other up
// to kBusyTimeoutMs (or Bound), and so does the switch to a write-ahead
// log, which SQLite itself does not retry. Failures name the file; a damaged
// file (kCorrupt) says how to check and recover it, and a file that cannot be
// opened or written says what of it, its folder or its -wal and -shm, this
// user cannot write.

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tarn_registry/sql_connection.h"

namespace tarn::registry {

inline constexpr int kBusyTimeoutMs = 60'000;

class SqliteConnection : public SqlConnection {
 public:
  // For what the connection does not wrap: functions, settings.
  virtual sqlite3* handle() = 0;
  // How long a writer waits for another from now on, in place of
  // kBusyTimeoutMs.
  virtual void Bound(std::chrono::milliseconds wait) = 0;
  // Sets journal_mode = WAL, waiting while another connection holds the
  // file; the mode SQLite reports ("wal", or "memory" for no file).
  virtual Result<std::string> SwitchToWal() = 0;
  // Run once the connection has closed, its statements with it.
  virtual void AfterClose(std::function<void()> then) = 0;
};

// Opens `target` (a file name, or a URI with SQLITE_OPEN_URI) with `flags`;
// `name` names it in messages. `on_file`: failures may be the file's.
Result<std::unique_ptr<SqliteConnection>> OpenSqliteConnection(
    const std::string& target, int flags, const std::string& name,
    bool on_file);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_SQLITE_CONNECTION_H_
