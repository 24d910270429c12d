#include "tarn_registry/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>

#include "tarn_registry/row_columns.h"
#include "utils/base/scoped.h"
#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

// 'tarn', in the file header: tells a registry apart from other SQLite files.
constexpr int kApplicationId = 0x7461726e;
// How long a writer waits for another one before it gives up.
constexpr int kBusyTimeoutMs = 60'000;

// Every schema version's statements; entry i brings version i to i + 1.
// Element columns are BLOBs: an element may hold any byte, NUL included.
constexpr const char* kMigrations[][8] = {
    {
        "CREATE TABLE machines ("
        " machine_id INTEGER PRIMARY KEY,"
        " label TEXT NOT NULL UNIQUE,"
        " product_id BLOB,"
        " hardware_address BLOB,"
        " enrolled_at TEXT NOT NULL)",
        "CREATE INDEX machines_product_id ON machines (product_id)",
        "CREATE INDEX machines_hardware_address ON machines (hardware_address)",
        "CREATE TABLE observations ("
        " observation_id INTEGER PRIMARY KEY,"
        " machine_id INTEGER NOT NULL"
        "  REFERENCES machines (machine_id) ON DELETE CASCADE,"
        " observed_at TEXT NOT NULL,"
        " event TEXT NOT NULL,"
        " code BLOB NOT NULL,"
        " product_id BLOB NOT NULL,"
        " hardware_address BLOB NOT NULL,"
        " internal_address BLOB NOT NULL,"
        " external_address BLOB NOT NULL,"
        " key_file TEXT NOT NULL,"
        " warnings TEXT NOT NULL,"
        " changed TEXT NOT NULL)",
        "CREATE INDEX observations_machine_id ON observations (machine_id)",
        nullptr,
    },
    // Machines are found by a 64-bit key of each identifying element
    // (tarn_element_key), whose index is a third of the size of one on the
    // element itself: at a million machines the element indexes outgrew the
    // page cache, and every enrolment paid for reading and rewriting them.
    {
        "ALTER TABLE machines ADD COLUMN product_key INTEGER",
        "ALTER TABLE machines ADD COLUMN hardware_key INTEGER",
        "UPDATE machines SET product_key = tarn_element_key(product_id),"
        " hardware_key = tarn_element_key(hardware_address)",
        "DROP INDEX machines_product_id",
        "DROP INDEX machines_hardware_address",
        "CREATE INDEX machines_product_key ON machines (product_key)",
        "CREATE INDEX machines_hardware_key ON machines (hardware_key)",
    },
    // The keys of the elements in lower case (ASCII only, as SQLite's
    // lower() folds): product identifiers and hardware addresses are
    // equal whatever case the tool that read them wrote.
    {
        "UPDATE machines SET product_key = tarn_element_key(lower(product_id)),"
        " hardware_key = tarn_element_key(lower(hardware_address))",
        nullptr,
    },
};
static_assert(std::size(kMigrations) == kSqliteSchemaVersion);
// The first version whose keys are those of the folded elements.
constexpr int64_t kFoldedKeysVersion = 3;

// FNV-1a, 64 bits, written out because it is stored: the key of an element
// must never change, which no library hash promises. Equal keys only name
// candidates; every lookup compares the (folded) element itself too, so a
// collision costs a row read, never a wrong match.
int64_t ElementKey(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char b : bytes) {
    hash = (hash ^ b) * 0x100000001b3u;
  }
  return static_cast<int64_t>(hash);
}

// tarn_element_key(element): its key, or NULL for NULL.
void ElementKeyFunction(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const void* data = sqlite3_value_blob(args[0]);
  const int size = sqlite3_value_bytes(args[0]);
  sqlite3_result_int64(
      context, ElementKey(data == nullptr
                              ? std::string_view()
                              : std::string_view(static_cast<const char*>(data),
                                                 static_cast<size_t>(size))));
}

using Database = utils::CHandle<sqlite3, sqlite3_close_v2>;
using StatementHandle = utils::CHandle<sqlite3_stmt, sqlite3_finalize>;

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* statement) : handle_(statement) {}

  sqlite3_stmt* get() const { return handle_.get(); }

  void BindBytes(int index, std::string_view bytes) {
    // An empty element is an empty BLOB, not NULL.
    sqlite3_bind_blob(get(), index, bytes.empty() ? "" : bytes.data(),
                      static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  void BindText(int index, std::string_view text) {
    sqlite3_bind_text(get(), index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  void BindOptionalBytes(int index, const std::optional<std::string>& bytes) {
    if (bytes) {
      BindBytes(index, *bytes);
    } else {
      sqlite3_bind_null(get(), index);
    }
  }
  void BindId(int index, int64_t id) {
    if (id == 0) {
      sqlite3_bind_null(get(), index);
    } else {
      sqlite3_bind_int64(get(), index, id);
    }
  }
  void BindInt(int index, int64_t value) {
    sqlite3_bind_int64(get(), index, value);
  }

  std::string Bytes(int column) const {
    const void* data = sqlite3_column_blob(get(), column);
    int size = sqlite3_column_bytes(get(), column);
    if (data == nullptr || size <= 0) return {};
    return std::string(static_cast<const char*>(data),
                       static_cast<size_t>(size));
  }
  bool Null(int column) const {
    return sqlite3_column_type(get(), column) == SQLITE_NULL;
  }
  std::optional<std::string> OptionalBytes(int column) const {
    if (Null(column)) return std::nullopt;
    return Bytes(column);
  }
  int64_t Int(int column) const { return sqlite3_column_int64(get(), column); }

 private:
  StatementHandle handle_;
};

// Resets and unbinds a statement when it goes, so every use starts clean.
class Use {
 public:
  explicit Use(Statement& statement) : statement_(statement) {}
  ~Use() {
    sqlite3_reset(statement_.get());
    sqlite3_clear_bindings(statement_.get());
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  Statement& statement_;
};

enum StatementId {
  kBeginWrite,
  kBeginRead,
  kCommit,
  kRollback,
  kFindLabel,
  kFindMachine,
  kFindByProduct,
  kFindByHardware,
  kLastObservation,
  kInsertMachine,
  kSetIdentity,
  kInsertObservation,
  kForget,
  kEachMachine,
  kEachMachineWithLast,
  kEachObservation,
  kEachObservationOf,
  kSharingMachines,
  kEmpty,
  kStatementCount,
};

// The text of a statement. `keyed`: the schema has the keys of the folded
// elements. A file of an older version is only ever read (writing migrates
// it first), and is searched by its folded elements, a walk of the table:
// its keys, if any, are those of the elements as received.
std::string StatementSql(StatementId id, bool keyed) {
  const std::string machine = kMachineColumns;
  const std::string observation = kObservationColumns;
  switch (id) {
    case kBeginWrite:
      return "BEGIN IMMEDIATE";
    case kBeginRead:
      return "BEGIN";
    case kCommit:
      return "COMMIT";
    case kRollback:
      return "ROLLBACK";
    case kFindLabel:
      return "SELECT " + machine + " FROM machines WHERE label = ?1";
    case kFindMachine:
      return "SELECT " + machine + " FROM machines WHERE machine_id = ?1";
    // Two plain index lookups; a UNION would sort through a temporary
    // table for every code.
    case kFindByProduct:
      return "SELECT " + machine + " FROM machines WHERE " +
             (keyed ? "product_key = tarn_element_key(lower(?1)) AND " : "") +
             "lower(product_id) = lower(?1)";
    case kFindByHardware:
      return "SELECT " + machine + " FROM machines WHERE " +
             (keyed ? "hardware_key = tarn_element_key(lower(?1)) AND " : "") +
             "lower(hardware_address) = lower(?1)";
    case kLastObservation:
      return "SELECT " + observation +
             " FROM observations WHERE machine_id = ?1"
             " ORDER BY observation_id DESC LIMIT 1";
    case kInsertMachine:
      return "INSERT INTO machines (" + machine +
             ", product_key, hardware_key) VALUES (?1, ?2, ?3, ?4, ?5,"
             " tarn_element_key(lower(?3)), tarn_element_key(lower(?4)))";
    case kSetIdentity:
      return "UPDATE machines SET product_id = ?2, hardware_address = ?3,"
             " product_key = tarn_element_key(lower(?2)),"
             " hardware_key = tarn_element_key(lower(?3))"
             " WHERE machine_id = ?1";
    case kInsertObservation:
      return "INSERT INTO observations (" + observation +
             ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
    case kForget:
      return "DELETE FROM machines WHERE label = ?1";
    case kEachMachine:
      return "SELECT " + machine + " FROM machines ORDER BY machine_id";
    case kEachMachineWithLast:
      return MachinesWithLastSql() + " ORDER BY m.machine_id";
    case kEachObservation:
      return "SELECT " + observation +
             " FROM observations ORDER BY observation_id";
    case kEachObservationOf:
      return "SELECT " + observation +
             " FROM observations WHERE machine_id = ?1"
             " ORDER BY observation_id";
    case kSharingMachines:
      return keyed ? SharingMachinesSql("product_key", "hardware_key")
                   : SharingMachinesSql("lower(product_id)",
                                        "lower(hardware_address)");
    case kEmpty:
      return kEmptySql;
    case kStatementCount:
      break;
  }
  return {};
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why SQLite could not open or write the registry at `path` with its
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

// A -wal or -shm that a read-only connection made copies the mode of a
// read-only registry file, and would lock out the next writer: one of the
// caller's own gets its owner's write permission back.
void MakeSideFilesWritable(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    struct stat info {};
    if (::stat(side.c_str(), &info) == 0 && info.st_uid == ::geteuid() &&
        (info.st_mode & S_IWUSR) == 0) {
      ::chmod(side.c_str(), (info.st_mode & 07777) | S_IRUSR | S_IWUSR);
    }
  }
}

// What a failure of SQLite's (`code`, `reason`) on the registry `name`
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
        "FILE .recover, or restore a backup"};
  }
  std::string message = name + ": " + reason;
  if ((code == SQLITE_READONLY || code == SQLITE_CANTOPEN) && on_file) {
    message += WhyNotWritable(name);
  }
  return utils::ErrorValue{std::move(message)};
}

// What an SQLite store does besides opening its file.
struct OpenExtras {
  bool in_memory = false;  // an empty registry of no file
  // A file that holds no registry yet becomes one only when the caller's
  // own and private (not asked of the file the tool has just made).
  bool check_adoption = true;
  // When it closes: the -wal and -shm it made, as a reader that may not
  // write the file and is not its owner, go (RemoveSideFiles).
  bool remove_side_files = false;
};

// A reader that may not write the registry cannot checkpoint it, so SQLite
// leaves the -wal and -shm that it made; made by another user than the
// registry's owner, they would lock the owner out of it. They go when the
// log holds nothing and no one else has them open: SQLite's own test
// before it removes them, a lock on the -shm's "in use" byte.
void RemoveSideFiles(const std::string& path) {
  const std::string wal = path + "-wal";
  const std::string shm = path + "-shm";
  struct stat info {};
  if (::stat(wal.c_str(), &info) == 0 &&
      (info.st_size != 0 || info.st_uid != ::geteuid())) {
    return;
  }
  utils::ScopedFd fd(::open(shm.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid()) {
    return;
  }
  // The byte SQLite's Unix VFS keeps read-locked while a connection uses
  // the -shm (UNIX_SHM_DMS, 128).
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 128;
  lock.l_len = 1;
  if (::fcntl(fd.get(), F_SETLK, &lock) != 0) return;
  ::unlink(wal.c_str());
  ::unlink(shm.c_str());
}

// Whether a file that holds no registry yet may become one: the caller's
// own (`uid`), and no one else's to read.
Result<void> AdoptionProblem(const struct stat& info, uid_t uid,
                             const std::string& name) {
  if (info.st_uid != uid) {
    return std::unexpected(utils::ErrorValue{
        name + ": holds no registry yet and belongs to another user (uid " +
        std::to_string(info.st_uid) +
        "); a registry is made only in a file of one's own: remove it, or "
        "name another"});
  }
  if ((info.st_mode & 077) != 0) {
    return std::unexpected(utils::ErrorValue{
        name + ": holds no registry yet and others may open it (mode " +
        ModeText(info.st_mode) +
        "); a registry is made only in a private file: chmod 600 it, or "
        "remove it"});
  }
  return {};
}

class SqliteStore final : public Store {
 public:
  SqliteStore(Database db, std::string name, const OpenExtras& extras)
      : db_(std::move(db)), name_(std::move(name)), extras_(extras) {}

  ~SqliteStore() override {
    if (!extras_.remove_side_files) return;
    for (Statement& statement : statements_) statement = Statement();
    db_.reset();
    RemoveSideFiles(name_);
  }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Prepared on first use: a check needs a few of them, and preparing all
  // cost it more than its lookups.
  Result<Statement*> Get(StatementId id) {
    Statement& statement = statements_[id];
    if (statement.get() == nullptr) {
      auto prepared =
          PrepareOne(StatementSql(id, version_ >= kFoldedKeysVersion));
      if (!prepared) return std::unexpected(prepared.error());
      statement = std::move(*prepared);
    }
    return &statement;
  }

  Result<Statement> PrepareOne(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.c_str(),
                                static_cast<int>(sql.size() + 1),
                                SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(Failure());
    return Statement(statement);
  }

  // Steps once: true with a row, false when done.
  Result<bool> Step(Statement& statement) {
    int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(Failure());
  }

  Result<void> Run(StatementId id) {
    return With(id, [&](Statement& s) -> Result<void> {
      if (auto stepped = Step(s); !stepped) {
        return std::unexpected(stepped.error());
      }
      return {};
    });
  }

  // Runs one statement of fixed text, stepping through any rows it gives.
  Result<void> Exec(const std::string& sql) {
    auto statement = PrepareOne(sql);
    if (!statement) return std::unexpected(statement.error());
    return EachRow(*statement, [] { return true; });
  }

  Result<int64_t> QueryInt(const std::string& sql) {
    auto statement = PrepareOne(sql);
    if (!statement) return std::unexpected(statement.error());
    auto row = Step(*statement);
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      return std::unexpected(
          utils::ErrorValue{name_ + ": " + sql + ": no row"});
    }
    return statement->Int(0);
  }

  Result<std::string> QueryText(const std::string& sql) {
    auto statement = PrepareOne(sql);
    if (!statement) return std::unexpected(statement.error());
    auto row = Step(*statement);
    if (!row) return std::unexpected(row.error());
    return *row ? statement->Bytes(0) : std::string();
  }

  utils::ErrorValue Failure() const {
    return SqliteError(name_, sqlite3_errcode(db_.get()),
                       sqlite3_errmsg(db_.get()), !extras_.in_memory);
  }
  utils::ErrorValue Refusal(const std::string& why) const {
    return utils::ErrorValue{name_ + ": " + why};
  }

  // Refuses what is not a registry this build can read; its schema version
  // otherwise, 0 for a file that holds nothing yet. Inside a transaction,
  // so that the three answers are of one moment: a migration committed
  // between them made a new registry look like a foreign file.
  Result<int64_t> SchemaVersion() {
    auto application = QueryInt("PRAGMA application_id");
    if (!application) return std::unexpected(application.error());
    auto version = QueryInt("PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    if (*application == 0 && *version == 0) {
      auto tables = QueryInt("SELECT count(*) FROM sqlite_master");
      if (!tables) return std::unexpected(tables.error());
      if (*tables != 0) {
        return std::unexpected(
            Refusal("not a machine registry: an SQLite file of something "
                    "else"));
      }
      return 0;
    }
    if (*application != kApplicationId) {
      return std::unexpected(
          Refusal("not a machine registry: an SQLite file of something else"));
    }
    if (*version > kSqliteSchemaVersion) {
      return std::unexpected(
          Refusal("made by a newer tarn_machine_registry (schema version " +
                  std::to_string(*version) + "; this one knows up to " +
                  std::to_string(kSqliteSchemaVersion) + "); left unchanged"));
    }
    return *version;
  }

  // Brings the schema from `version` up to date, inside the caller's write
  // transaction.
  Result<void> Migrate(int64_t version) {
    for (int64_t v = version; v < kSqliteSchemaVersion; ++v) {
      for (const char* const* sql = kMigrations[v]; *sql; ++sql) {
        if (auto done = Exec(*sql); !done) return done;
      }
      if (auto done = Exec("PRAGMA user_version = " + std::to_string(v + 1));
          !done) {
        return done;
      }
    }
    if (version == 0) {
      return Exec("PRAGMA application_id = " + std::to_string(kApplicationId));
    }
    return {};
  }

  // Recognises the file and, for a writer, migrates it, in one
  // transaction: a writer holds the write lock from the start, so that no
  // other one migrates under it. The version, or 0 for a file that holds
  // no registry (left so: a reader, and an updater, have nothing to read).
  Result<int64_t> Recognise(OpenMode mode) {
    const bool write = mode != OpenMode::kRead;
    if (auto began = Exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); !began) {
      return std::unexpected(began.error());
    }
    auto version = SchemaVersion();
    Result<void> done;
    if (!version) {
      done = std::unexpected(version.error());
    } else if (write && *version < kSqliteSchemaVersion &&
               (*version > 0 || mode == OpenMode::kWrite)) {
      if (*version == 0 && extras_.check_adoption) done = MayAdopt();
      if (done) done = Migrate(*version);
      if (done) version = kSqliteSchemaVersion;
    }
    if (done) done = Exec("COMMIT");
    if (!done) {
      Exec("ROLLBACK");
      return std::unexpected(done.error());
    }
    return version;
  }

  // The switch to a write-ahead log needs the file to itself, and SQLite
  // gives up at once, without its busy handler, while another process
  // reads or writes it (as on first use by several): so it is tried again
  // here, for as long as a writer waits for another.
  Result<std::string> SwitchToWal() {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
      auto statement = PrepareOne("PRAGMA journal_mode = WAL");
      if (!statement) return std::unexpected(statement.error());
      const int rc = sqlite3_step(statement->get());
      if (rc == SQLITE_ROW) return statement->Bytes(0);
      if ((rc & 0xff) != SQLITE_BUSY ||
          std::chrono::steady_clock::now() > until) {
        return std::unexpected(Failure());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // A file that holds no registry yet is written into only when it is the
  // caller's own and private: an empty file someone else made, or left
  // open to others, would hand them every machine written into it.
  Result<void> MayAdopt() {
    struct stat info {};
    if (::stat(name_.c_str(), &info) != 0) {
      return std::unexpected(utils::PosixError(name_, errno));
    }
    return AdoptionProblem(info, ::geteuid(), name_);
  }

  Result<void> Configure(OpenMode mode) {
    sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_.get(), 1);
    // Direct only: no schema, trigger or view may call it.
    if (sqlite3_create_function_v2(
            db_.get(), "tarn_element_key", 1,
            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
            ElementKeyFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(Failure());
    }
    // Cheap checks of every page read: a damaged page is an error, not
    // rows missing from an answer.
    if (auto check = Exec("PRAGMA cell_size_check = ON"); !check) return check;
    if (auto keys = Exec("PRAGMA foreign_keys = ON"); !keys) return keys;
    auto version = Recognise(mode);
    if (!version) return std::unexpected(version.error());
    if (*version == 0) {
      // Holds no registry: reads as an empty one, and stays untouched.
      return std::unexpected(utils::ErrorValue{});
    }
    version_ = *version;
    if (mode == OpenMode::kRead) return {};
    auto journal = QueryText("PRAGMA journal_mode");
    if (!journal) return std::unexpected(journal.error());
    if (*journal != "wal") {
      journal = SwitchToWal();
      if (!journal) return std::unexpected(journal.error());
      if (*journal != "wal" && *journal != "memory") {
        return std::unexpected(Refusal("cannot use a write-ahead log"));
      }
    }
    // With WAL a crash of the process loses no commit; NORMAL leaves only
    // a power loss to undo the last ones.
    if (auto sync = Exec("PRAGMA synchronous = NORMAL"); !sync) return sync;
    // Room for the index pages that random identifiers touch in a long
    // enrolment; memory stays bounded (the default is 2 MB).
    if (auto cache = Exec("PRAGMA cache_size = -16384"); !cache) return cache;
    // A longer log before its pages go to the file: an index page that
    // several batches change is copied once, not once per batch.
    return Exec("PRAGMA wal_autocheckpoint = 10000");
  }

  Result<void> BeginWrite() override { return Run(kBeginWrite); }
  // The version is read again inside the snapshot: a writer may have
  // migrated the file since it was opened, and the statements follow it.
  Result<void> BeginRead() override {
    if (auto began = Run(kBeginRead); !began) return began;
    auto version = QueryInt("PRAGMA user_version");
    if (!version) {
      Rollback();
      return std::unexpected(version.error());
    }
    if (*version != version_) {
      version_ = *version;
      // Prepared for the other schema: made again on next use.
      for (int id = kFindLabel; id < kStatementCount; ++id) {
        statements_[id] = Statement();
      }
    }
    return {};
  }
  Result<void> Commit() override { return Run(kCommit); }
  void Rollback() override {
    if (!sqlite3_get_autocommit(db_.get())) (void)Run(kRollback);
  }

  Result<std::optional<MachineRow>> FindLabel(std::string_view label) override {
    return With(kFindLabel, [&](Statement& s) {
      s.BindText(1, label);
      return OneMachine(s);
    });
  }

  Result<std::optional<MachineRow>> FindMachine(int64_t id) override {
    return With(kFindMachine, [&](Statement& s) {
      s.BindInt(1, id);
      return OneMachine(s);
    });
  }

  Result<std::vector<MachineRow>> FindSharing(
      const Identity& identity) override {
    std::vector<MachineRow> rows;
    for (auto [id, value] :
         {std::pair{kFindByProduct, &identity.product_id},
          std::pair{kFindByHardware, &identity.hardware_address}}) {
      if (!*value) continue;
      auto found = With(id, [&](Statement& s) {
        s.BindBytes(1, **value);
        return EachRow(s, [&] {
          rows.push_back(ReadMachine(s));
          return true;
        });
      });
      if (!found) return std::unexpected(found.error());
    }
    std::sort(
        rows.begin(), rows.end(),
        [](const MachineRow& a, const MachineRow& b) { return a.id < b.id; });
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const MachineRow& a, const MachineRow& b) {
                             return a.id == b.id;
                           }),
               rows.end());
    return rows;
  }

  Result<std::optional<ObservationRow>> LastObservation(
      int64_t machine_id) override {
    return With(kLastObservation,
                [&](Statement& s) -> Result<std::optional<ObservationRow>> {
                  s.BindInt(1, machine_id);
                  auto row = Step(s);
                  if (!row) return std::unexpected(row.error());
                  if (!*row) return std::nullopt;
                  return ReadObservation(s);
                });
  }

  Result<int64_t> InsertMachine(const MachineRow& machine) override {
    return With(kInsertMachine, [&](Statement& s) -> Result<int64_t> {
      s.BindId(1, machine.id);
      s.BindText(2, machine.label);
      s.BindOptionalBytes(3, machine.identity.product_id);
      s.BindOptionalBytes(4, machine.identity.hardware_address);
      s.BindText(5, machine.enrolled_at);
      if (auto row = Step(s); !row) return std::unexpected(row.error());
      return sqlite3_last_insert_rowid(db_.get());
    });
  }

  Result<void> SetIdentity(int64_t machine_id,
                           const Identity& identity) override {
    return With(kSetIdentity, [&](Statement& s) -> Result<void> {
      s.BindInt(1, machine_id);
      s.BindOptionalBytes(2, identity.product_id);
      s.BindOptionalBytes(3, identity.hardware_address);
      if (auto row = Step(s); !row) return std::unexpected(row.error());
      return {};
    });
  }

  Result<int64_t> InsertObservation(const ObservationRow& o) override {
    return With(kInsertObservation, [&](Statement& s) -> Result<int64_t> {
      s.BindId(1, o.id);
      s.BindInt(2, o.machine_id);
      s.BindText(3, o.observed_at);
      s.BindText(4, o.event);
      s.BindBytes(5, o.code);
      s.BindBytes(6, o.elements.product_id);
      s.BindBytes(7, o.elements.hardware_address);
      s.BindBytes(8, o.elements.internal_address);
      s.BindBytes(9, o.elements.external_address);
      s.BindText(10, o.key_file);
      s.BindText(11, o.warnings);
      s.BindText(12, o.changed);
      if (auto row = Step(s); !row) return std::unexpected(row.error());
      return sqlite3_last_insert_rowid(db_.get());
    });
  }

  Result<bool> ForgetLabel(std::string_view label) override {
    return With(kForget, [&](Statement& s) -> Result<bool> {
      s.BindText(1, label);
      if (auto row = Step(s); !row) return std::unexpected(row.error());
      return sqlite3_changes(db_.get()) > 0;
    });
  }

  Result<void> EachMachine(
      const std::function<bool(const MachineRow&)>& visit) override {
    return With(kEachMachine, [&](Statement& s) {
      return EachRow(s, [&] { return visit(ReadMachine(s)); });
    });
  }

  Result<void> EachMachineWithLast(
      const std::function<bool(const MachineRow&,
                               const std::optional<ObservationRow>&)>& visit)
      override {
    return With(kEachMachineWithLast, [&](Statement& s) {
      return EachRow(
          s, [&] { return visit(ReadMachine(s), ReadLastObservation(s)); });
    });
  }

  Result<void> EachObservation(
      const std::function<bool(const ObservationRow&)>& visit) override {
    return With(kEachObservation, [&](Statement& s) {
      return EachRow(s, [&] { return visit(ReadObservation(s)); });
    });
  }

  Result<void> EachObservationOf(
      int64_t machine_id,
      const std::function<bool(const ObservationRow&)>& visit) override {
    return With(kEachObservationOf, [&](Statement& s) {
      s.BindInt(1, machine_id);
      return EachRow(s, [&] { return visit(ReadObservation(s)); });
    });
  }

  Result<void> EachSharingMachine(
      const std::function<bool(const MachineRow&)>& visit) override {
    return With(kSharingMachines, [&](Statement& s) {
      return EachRow(s, [&] { return visit(ReadMachine(s)); });
    });
  }

  Result<bool> Empty() override {
    return With(kEmpty, [&](Statement& s) -> Result<bool> {
      auto row = Step(s);
      if (!row) return std::unexpected(row.error());
      return s.Int(0) != 0;
    });
  }

 private:
  // Runs `use` on statement `id`, prepared on first use, and leaves the
  // statement reset and unbound for the next.
  template <typename F>
  auto With(StatementId id, F use)
      -> decltype(use(std::declval<Statement&>())) {
    auto got = Get(id);
    if (!got) return std::unexpected(got.error());
    Use reset(**got);
    return use(**got);
  }

  Result<std::optional<MachineRow>> OneMachine(Statement& statement) {
    auto row = Step(statement);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return ReadMachine(statement);
  }

  // Steps through the rows of `statement`, calling `row` on each until it
  // returns false.
  template <typename F>
  Result<void> EachRow(Statement& statement, F row) {
    for (;;) {
      auto stepped = Step(statement);
      if (!stepped) return std::unexpected(stepped.error());
      if (!*stepped || !row()) return {};
    }
  }

  Database db_;
  std::string name_;
  OpenExtras extras_;
  // The schema version the statements are prepared for: from
  // kFoldedKeysVersion on, with the keys of the folded elements.
  int64_t version_ = kSqliteSchemaVersion;
  std::array<Statement, kStatementCount> statements_;
};

// Creates the missing folders of `path` (mode 0700) and the file itself
// (mode 0600), empty, which SQLite then takes as a new database.
Result<void> CreateFile(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::vector<std::filesystem::path> missing;
  for (auto folder = parent; !folder.empty() && folder != folder.root_path();
       folder = folder.parent_path()) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) break;
    missing.push_back(folder);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(utils::PosixError(it->string(), errno));
    }
  }
  utils::ScopedFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(utils::PosixError(path, errno));
  return {};
}

// A URI that opens `path` as a file nothing changes.
std::string ImmutableUri(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                 (b >= '0' && b <= '9') || c == '/' || c == '-' || c == '_' ||
                 c == '.' || c == '~';
    if (plain) {
      uri += c;
    } else {
      uri += '%';
      utils::AppendHex(uri, b);
    }
  }
  return uri + "?immutable=1";
}

// Opens `path` (named so in messages) through `target`, which SQLite takes
// as a plain file name.
Result<std::unique_ptr<Store>> Open(const std::string& target, int flags,
                                    OpenMode mode, const std::string& path,
                                    const OpenExtras& extras = {}) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(target.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(
        SqliteError(path, rc, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc),
                    !extras.in_memory));
  }
  auto store = std::make_unique<SqliteStore>(std::move(db), path, extras);
  if (auto configured = store->Configure(mode); !configured) {
    return std::unexpected(configured.error());
  }
  return std::unique_ptr<Store>(std::move(store));
}

Result<std::unique_ptr<Store>> OpenEmpty() {
  return Open(
      ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, OpenMode::kWrite,
      ":memory:", OpenExtras{.in_memory = true, .check_adoption = false});
}

// `path` as SQLite must be given it to take it as a file: a relative name
// such as ":memory:" or "file:x" would otherwise be an in-memory database
// or a URI.
std::string PlainName(const std::string& path) {
  return path.starts_with('/') ? path : "./" + path;
}

}  // namespace

Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path,
                                               OpenMode mode) {
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (!exists && errno != ENOENT && errno != ENOTDIR) {
    return std::unexpected(utils::PosixError(path, errno));
  }
  if (exists && !S_ISREG(info.st_mode)) {
    return std::unexpected(utils::ErrorValue{path + ": not a regular file"});
  }
  // What holds no registry reads as an empty one, and is not created.
  auto or_empty = [](Result<std::unique_ptr<Store>> store) {
    if (!store && store.error().message.empty()) return OpenEmpty();
    return store;
  };
  const std::string target = PlainName(path);
  // An empty file too: even a transaction that writes nothing would give
  // it a first page.
  if (mode != OpenMode::kWrite && (!exists || info.st_size == 0)) {
    return OpenEmpty();
  }
  if (mode == OpenMode::kRead) {
    // Read-write where allowed, though nothing is written: only such a
    // connection may remove the write-ahead log files it had to create.
    int flags = ::access(path.c_str(), W_OK) == 0 ? SQLITE_OPEN_READWRITE
                                                  : SQLITE_OPEN_READONLY;
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) == 0 &&
        (volume.f_flag & ST_RDONLY) != 0) {
      // Where nothing can write, the write-ahead log's shared memory cannot
      // be made either; nothing can change the file, so SQLite may take it
      // as immutable.
      return or_empty(Open(ImmutableUri(path),
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, mode, path));
    }
    OpenExtras extras;
    if (flags == SQLITE_OPEN_READONLY && info.st_uid != ::geteuid()) {
      struct stat side {};
      extras.remove_side_files = ::stat((path + "-wal").c_str(), &side) != 0 &&
                                 ::stat((path + "-shm").c_str(), &side) != 0;
    }
    auto store = or_empty(Open(target, flags, mode, path, extras));
    if (flags == SQLITE_OPEN_READONLY) MakeSideFilesWritable(path);
    return store;
  }
  if (exists && ::access(path.c_str(), W_OK) != 0) {
    return std::unexpected(
        utils::PosixError(path + ": cannot be written", errno));
  }
  MakeSideFilesWritable(path);
  if (!exists) {
    if (auto created = CreateFile(path); !created) {
      return std::unexpected(created.error());
    }
  }
  // The file just made is the caller's own whatever the file system shows
  // of its owner and mode.
  return or_empty(Open(target, SQLITE_OPEN_READWRITE, mode, path,
                       OpenExtras{.check_adoption = exists}));
}

}  // namespace tarn::registry
