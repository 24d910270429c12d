#include "tarn_registry/sqlite_connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>

#include "utils/base/scoped.h"

namespace tarn::registry {
namespace {

using Database = utils::CHandle<sqlite3, sqlite3_close_v2>;
using StatementHandle = utils::CHandle<sqlite3_stmt, sqlite3_finalize>;

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why SQLite could not open or write the database at `path` with its
// write-ahead log, beyond its own "unable to open database file": what the
// caller cannot write of the file's folder and the -wal and -shm beside it,
// and what to do. "" when nothing of that is the cause.
std::string WhyNotWritable(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    struct stat info {};
    if (::stat(side.c_str(), &info) != 0 || ::access(side.c_str(), W_OK) == 0) {
      continue;
    }
    return "; " + side + " cannot be written by this user (it belongs to uid " +
           std::to_string(info.st_uid) + ", mode " + ModeText(info.st_mode) +
           "): the registry's -wal and -shm files must be writable by "
           "whoever uses it; when no one has the registry open, remove them "
           "or give them to the registry's owner";
  }
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "; its folder " + folder +
           " cannot be written by this user, and the registry keeps its -wal "
           "and -shm files there, for readers too: run as a user who may "
           "write the folder, or move the registry";
  }
  return "";
}

// A lock not let go in time, or a call cancelled (Cancel): the client may
// try again; a disk that is full: the store cannot write for now.
utils::ErrorKind SqliteKind(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_INTERRUPT:
      return utils::ErrorKind::kBusy;
    case SQLITE_FULL:
      return utils::ErrorKind::kNoSpace;
    default:
      return utils::ErrorKind::kFailed;
  }
}

// What a failure of SQLite's (`code`, `reason`) on the database `name`
// says: SQLite's reason, and what to do where the file is damaged or, for
// one `on_file`, cannot be opened or written.
utils::ErrorValue SqliteError(const std::string& name, int code,
                              const char* reason, bool on_file) {
  code &= 0xff;
  if (code == SQLITE_CORRUPT) {
    // Reading on could find machines missing and record them again.
    return utils::ErrorValue{
        name + ": the file is damaged (" + reason +
            "); nothing more is written to it: check it with sqlite3 FILE "
            "'PRAGMA integrity_check', and recover what it holds with sqlite3 "
            "FILE .recover, or restore a backup",
        utils::ErrorKind::kCorrupt};
  }
  std::string message = name + ": " + reason;
  if ((code == SQLITE_READONLY || code == SQLITE_CANTOPEN) && on_file) {
    message += WhyNotWritable(name);
  }
  return utils::ErrorValue{std::move(message), SqliteKind(code)};
}

// A prepared statement, with the SQLite index of each of its $1 to $N.
struct Prepared {
  StatementHandle handle;
  std::array<int, SqlParams::kMax> index{};
};

class StatementRow final : public SqlRow {
 public:
  explicit StatementRow(sqlite3_stmt* statement) : statement_(statement) {}

  bool Null(int column) const override {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
  }
  std::string Bytes(int column) const override {
    const void* data = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    if (data == nullptr || size <= 0) return {};
    return std::string(static_cast<const char*>(data),
                       static_cast<size_t>(size));
  }
  int64_t Int(int column) const override {
    return sqlite3_column_int64(statement_, column);
  }

 private:
  sqlite3_stmt* statement_;
};

// Resets and unbinds a statement when it goes, so every use starts clean.
class Use {
 public:
  explicit Use(sqlite3_stmt* statement) : statement_(statement) {}
  ~Use() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  sqlite3_stmt* statement_;
};

class Connection final : public SqliteConnection {
 public:
  Connection(Database db, std::string name, bool on_file)
      : db_(std::move(db)), name_(std::move(name)), on_file_(on_file) {}
  ~Connection() override {
    if (!after_close_) return;
    prepared_.clear();
    for (StatementHandle& control : control_) control.reset();
    db_.reset();
    after_close_();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void AfterClose(std::function<void()> then) override {
    after_close_ = std::move(then);
  }

  sqlite3* handle() override { return db_.get(); }

  void Bound(std::chrono::milliseconds wait) override { busy_ = wait; }

  // sqlite3_interrupt is safe from any thread while the connection is open;
  // the busy handler, which it does not stop, reads the flag.
  void Cancel() override {
    cancelled_ = true;
    sqlite3_interrupt(db_.get());
  }

  // SQLite's own busy timeout, but one that a cancel ends, and in steps as
  // short as its own: a writer that waits for another is let in soon after.
  static int Busy(void* self, int count) {
    auto& connection = *static_cast<Connection*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) connection.busy_since_ = now;
    const auto left = connection.busy_ - (now - connection.busy_since_);
    if (connection.cancelled_ || left <= left.zero()) return 0;
    static constexpr int kStepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50};
    const int step = kStepsMs[std::min<size_t>(static_cast<size_t>(count),
                                               std::size(kStepsMs) - 1)];
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(step)));
    return 1;
  }

  void SetStatements(std::vector<std::string> texts) override {
    texts_ = std::move(texts);
    prepared_.clear();
    prepared_.resize(texts_.size());
  }

  Result<void> Query(size_t id, const SqlParams& params,
                     RowVisitor row) override {
    TARN_ASSIGN_OR_RETURN(sqlite3_stmt * statement, Bind(id, params));
    Use reset(statement);
    return Rows(statement, row);
  }

  Result<void> Queue(size_t id, const SqlParams& params) override {
    return Query(id, params, {});
  }

  Result<void> CopyRows(std::string_view, std::string_view, size_t,
                        utils::FunctionRef<void(size_t, SqlParams&)>,
                        bool) override {
    return std::unexpected(Refusal("no bulk copy here"));
  }

  Result<void> Exec(std::string_view sql, RowVisitor row = {}) override {
    TARN_RETURN_IF_ERROR(NotCancelled());
    TARN_ASSIGN_OR_RETURN(StatementHandle statement, Prepare(sql, 0));
    return Rows(statement.get(), row);
  }

  Result<void> Begin(bool write) override {
    return Control(write ? kBeginWrite : kBeginRead);
  }
  // In the process, a transaction costs next to nothing.
  Result<void> BeginOnce() override { return Begin(false); }
  Result<void> Commit() override { return Control(kCommit); }
  void Rollback() override {
    if (!sqlite3_get_autocommit(db_.get())) (void)Control(kRollback);
  }

  utils::ErrorValue Refusal(std::string_view why) const override {
    return utils::ErrorValue{name_ + ": " + std::string(why)};
  }

  // The switch needs the file to itself, and SQLite gives up at once,
  // without its busy handler, while another process reads or writes it (as
  // on first use by several): so it is tried again here, for as long as a
  // writer waits for another.
  Result<std::string> SwitchToWal() override {
    const auto until = std::chrono::steady_clock::now() + busy_;
    for (;;) {
      TARN_ASSIGN_OR_RETURN(StatementHandle statement,
                            Prepare("PRAGMA journal_mode = WAL", 0));
      if (sqlite3_step(statement.get()) == SQLITE_ROW) {
        return StatementRow(statement.get()).Bytes(0);
      }
      utils::ErrorValue failure = Failure();
      if (failure.kind != utils::ErrorKind::kBusy || cancelled_ ||
          std::chrono::steady_clock::now() > until) {
        return std::unexpected(std::move(failure));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  enum ControlStatement { kBeginRead, kBeginWrite, kCommit, kRollback, kCount };

  // A transaction's BEGIN and COMMIT, each prepared once: preparing them
  // for every transaction took a twentieth of a daemon's check.
  Result<void> Control(ControlStatement which) {
    if (which != kRollback) TARN_RETURN_IF_ERROR(NotCancelled());
    static constexpr const char* kText[kCount] = {"BEGIN", "BEGIN IMMEDIATE",
                                                  "COMMIT", "ROLLBACK"};
    StatementHandle& handle = control_[which];
    if (!handle) {
      TARN_ASSIGN_OR_RETURN(handle,
                            Prepare(kText[which], SQLITE_PREPARE_PERSISTENT));
    }
    Use reset(handle.get());
    return Rows(handle.get(), {});
  }

  utils::ErrorValue Failure() const {
    return SqliteError(name_, sqlite3_extended_errcode(db_.get()),
                       sqlite3_errmsg(db_.get()), on_file_);
  }

  Result<StatementHandle> Prepare(std::string_view sql, unsigned flags) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                           flags, &statement, nullptr) != SQLITE_OK) {
      return std::unexpected(Failure());
    }
    return StatementHandle(statement);
  }

  // Statement `id` with `params` bound, prepared on first use: a check
  // needs a few statements, and preparing all cost it more than its
  // lookups.
  Result<sqlite3_stmt*> Bind(size_t id, const SqlParams& params) {
    TARN_RETURN_IF_ERROR(NotCancelled());
    if (id >= texts_.size()) return std::unexpected(NoStatement(id));
    Prepared& p = prepared_[id];
    if (!p.handle) {
      TARN_ASSIGN_OR_RETURN(p.handle,
                            Prepare(texts_[id], SQLITE_PREPARE_PERSISTENT));
      for (size_t n = 0; n < SqlParams::kMax; ++n) {
        const std::string name = "$" + std::to_string(n + 1);
        p.index[n] = sqlite3_bind_parameter_index(p.handle.get(), name.c_str());
      }
    }
    sqlite3_stmt* statement = p.handle.get();
    const auto all = params.all();
    for (size_t n = 0; n < all.size(); ++n) {
      const SqlParams::Param& param = all[n];
      const int at = p.index[n];
      if (at == 0) continue;
      if (param.null) {
        sqlite3_bind_null(statement, at);
      } else if (param.type == SqlParams::Type::kInt) {
        sqlite3_bind_int64(statement, at, param.number);
      } else if (param.type == SqlParams::Type::kBytesList ||
                 param.type == SqlParams::Type::kTextList) {
        // No arrays here: the dialect gives no statement that takes one.
        std::abort();
      } else if (param.type == SqlParams::Type::kText) {
        sqlite3_bind_text(statement, at, param.bytes.data(),
                          static_cast<int>(param.bytes.size()), SQLITE_STATIC);
      } else {
        // An empty element is an empty BLOB, not NULL. Static: the bound
        // bytes outlive the statement's use (Use resets it).
        sqlite3_bind_blob(statement, at,
                          param.bytes.empty() ? "" : param.bytes.data(),
                          static_cast<int>(param.bytes.size()), SQLITE_STATIC);
      }
    }
    return statement;
  }

  // Steps through the rows, calling `row` on each until it returns false.
  Result<void> Rows(sqlite3_stmt* statement, RowVisitor row) {
    const StatementRow current(statement);
    for (;;) {
      const int rc = sqlite3_step(statement);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return std::unexpected(Failure());
      if (row && !row(current)) return {};
    }
  }

  Result<void> NotCancelled() const {
    if (!cancelled_) return {};
    utils::ErrorValue cancelled = Refusal("the call was cancelled");
    cancelled.kind = utils::ErrorKind::kBusy;
    return std::unexpected(std::move(cancelled));
  }

  utils::ErrorValue NoStatement(size_t id) const {
    return Refusal("no statement " + std::to_string(id) + " was given");
  }

  Database db_;
  std::string name_;
  bool on_file_;
  std::vector<std::string> texts_;
  std::vector<Prepared> prepared_;
  std::array<StatementHandle, kCount> control_;
  std::function<void()> after_close_;
  std::chrono::milliseconds busy_{kBusyTimeoutMs};
  std::chrono::steady_clock::time_point busy_since_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

Result<std::unique_ptr<SqliteConnection>> OpenSqliteConnection(
    const std::string& target, int flags, const std::string& name,
    bool on_file) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(target.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(SqliteError(
        name, rc, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), on_file));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  auto connection = std::make_unique<Connection>(std::move(db), name, on_file);
  sqlite3_busy_handler(connection->handle(), Connection::Busy,
                       connection.get());
  return connection;
}

}  // namespace tarn::registry
