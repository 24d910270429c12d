#include "tarn_registry/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <utility>

#include "tarn_registry/sql_store.h"
#include "tarn_registry/sqlite_connection.h"
#include "tarn_registry/sqlite_files.h"

namespace tarn::registry {
namespace {

// 'tarn', in the file header: tells a registry apart from other SQLite files.
constexpr int kApplicationId = 0x7461726e;

// Element columns are BLOBs: an element may hold any byte, NUL included.
constexpr const char* kFirstVersion[] = {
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
    "PRAGMA application_id = 1952543342",
};
// Machines are found by a 64-bit key of each identifying element
// (tarn_element_key), whose index is a third of the size of one on the
// element itself: at a million machines the element indexes outgrew the
// page cache, and every enrolment paid for reading and rewriting them.
constexpr const char* kElementKeys[] = {
    "ALTER TABLE machines ADD COLUMN product_key INTEGER",
    "ALTER TABLE machines ADD COLUMN hardware_key INTEGER",
    "UPDATE machines SET product_key = tarn_element_key(product_id),"
    " hardware_key = tarn_element_key(hardware_address)",
    "DROP INDEX machines_product_id",
    "DROP INDEX machines_hardware_address",
    "CREATE INDEX machines_product_key ON machines (product_key)",
    "CREATE INDEX machines_hardware_key ON machines (hardware_key)",
};
// The keys of the elements in lower case (ASCII only, as SQLite's lower()
// folds): product identifiers and hardware addresses are equal whatever
// case the tool that read them wrote.
constexpr const char* kFoldedKeys[] = {
    "UPDATE machines SET product_key = tarn_element_key(lower(product_id)),"
    " hardware_key = tarn_element_key(lower(hardware_address))",
};
// The licences the desk issued. A forgotten machine's stay, tied to no
// machine, so that their revocations can still be signed.
constexpr const char* kLicences[] = {
    "CREATE TABLE licences ("
    " licence_id TEXT PRIMARY KEY,"
    " machine_id INTEGER"
    "  REFERENCES machines (machine_id) ON DELETE SET NULL,"
    " label TEXT NOT NULL,"
    " product TEXT NOT NULL,"
    " features TEXT NOT NULL,"
    " issued_at TEXT NOT NULL,"
    " not_before TEXT NOT NULL,"
    " expires_at TEXT,"
    " match_policy TEXT NOT NULL,"
    " key_id TEXT NOT NULL,"
    " file BLOB NOT NULL,"
    " revoked_at TEXT)",
    "CREATE INDEX licences_machine_id ON licences (machine_id)",
    "CREATE INDEX licences_issued ON licences (issued_at, licence_id)",
};
// The service's: tokens by the SHA-256 of the token (the token itself is
// never kept), the audit log of writes, and the answers kept for retries.
constexpr const char* kService[] = {
    "CREATE TABLE tokens ("
    " name TEXT PRIMARY KEY,"
    " digest BLOB NOT NULL UNIQUE,"
    " scopes TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " revoked_at TEXT)",
    "CREATE TABLE audit ("
    " audit_id INTEGER PRIMARY KEY,"
    " at TEXT NOT NULL,"
    " action TEXT NOT NULL,"
    " subject TEXT NOT NULL,"
    " detail TEXT NOT NULL,"
    " token_name TEXT NOT NULL,"
    " remote TEXT NOT NULL,"
    " request_id TEXT NOT NULL)",
    "CREATE INDEX audit_at ON audit (at)",
    "CREATE TABLE idempotency ("
    " token_name TEXT NOT NULL,"
    " idempotency_key TEXT NOT NULL,"
    " body_digest BLOB NOT NULL,"
    " created_at TEXT NOT NULL,"
    " status INTEGER NOT NULL,"
    " response BLOB NOT NULL,"
    " PRIMARY KEY (token_name, idempotency_key))",
    "CREATE INDEX idempotency_created ON idempotency (created_at)",
};
// How each kept answer is held (AnswerForm), and its place among its
// token's (those kept before are plain, and first).
constexpr const char* kAnswerForms[] = {
    "ALTER TABLE idempotency ADD COLUMN answer_form INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE idempotency ADD COLUMN kept_order INTEGER NOT NULL DEFAULT 0",
    "CREATE INDEX idempotency_kept ON idempotency (token_name, kept_order)",
};
constexpr std::span<const char* const> kMigrations[] = {
    kFirstVersion, kElementKeys, kFoldedKeys,
    kLicences,     kService,     kAnswerForms};
static_assert(std::size(kMigrations) == kSqliteSchemaVersion);
constexpr const char* kMigrationBegin[] = {"BEGIN IMMEDIATE"};

// The file's mark and version, and whether anything else is in it, in one
// statement: one moment's answer (a migration committed between separate
// ones made a new registry look like a foreign file).
Result<Found> Probe(SqlConnection& db, bool) {
  int64_t application = 0, version = 0, tables = 0;
  TARN_RETURN_IF_ERROR(
      db.Exec("SELECT a.application_id, v.user_version,"
              " (SELECT count(*) FROM sqlite_master)"
              " FROM pragma_application_id a, pragma_user_version v",
              [&](const SqlRow& row) {
                application = row.Int(0);
                version = row.Int(1);
                tables = row.Int(2);
                return false;
              }));
  if (application == kApplicationId) {
    return Found{.what = Found::What::kRegistry, .version = version};
  }
  if (application == 0 && version == 0 && tables == 0) return Found{};
  return Found{.what = Found::What::kForeign,
               .why = "an SQLite file of something else"};
}

std::string SetVersion(int64_t version) {
  return "PRAGMA user_version = " + std::to_string(version);
}
std::string Lower(std::string_view operand) {
  return "lower(" + std::string(operand) + ")";
}
std::string KeyOf(std::string_view folded) {
  return "tarn_element_key(" + std::string(folded) + ")";
}

// BEGIN IMMEDIATE is the writers' lock, and the migration's: no writer_lock.
// Each read transaction reads the version again, a writer may have migrated
// the file since.
constexpr SqlDialect kDialect = {
    .migrations = kMigrations,
    .probe = Probe,
    .migration_begin = kMigrationBegin,
    .set_version = SetVersion,
    .read_version = "PRAGMA user_version",
    // kApplicationId again: page 1 written, and committed to the log.
    .probe_write = "PRAGMA application_id = 1952543342",
    .fold = Lower,
    .key_of = KeyOf,
    // Version 2's keys are those of the elements as received, version 3's
    // those of the folded ones.
    .keys_since = 3,
    .answer_forms_since = 6,
};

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

// What an SQLite store does besides opening its file.
struct OpenExtras {
  bool in_memory = false;  // an empty registry of no file
  // A file that holds no registry yet becomes one only when the caller's
  // own and private (not asked of the file the tool has just made).
  bool check_adoption = true;
  // When it closes: the -wal and -shm it made, as a reader that may not
  // write the file and is not its owner, go (RemoveSideFiles).
  bool remove_side_files = false;
  StoreBound bound{};
};

// What a writer sets once the registry is there.
Result<void> MakeWriter(SqliteConnection& db) {
  std::string journal;
  TARN_RETURN_IF_ERROR(db.Exec("PRAGMA journal_mode", [&](const SqlRow& row) {
    journal = row.Bytes(0);
    return false;
  }));
  if (journal != "wal") {
    TARN_ASSIGN_OR_RETURN(journal, db.SwitchToWal());
    if (journal != "wal" && journal != "memory") {
      return std::unexpected(db.Refusal("cannot use a write-ahead log"));
    }
  }
  // With WAL a crash of the process loses no commit; NORMAL leaves only a
  // power loss to undo the last ones.
  TARN_RETURN_IF_ERROR(db.Exec("PRAGMA synchronous = NORMAL"));
  // Room for the index pages that random identifiers touch in a long
  // enrolment; memory stays bounded (the default is 2 MB).
  TARN_RETURN_IF_ERROR(db.Exec("PRAGMA cache_size = -16384"));
  // A longer log before its pages go to the file: an index page that
  // several batches change is copied once, not once per batch.
  return db.Exec("PRAGMA wal_autocheckpoint = 10000");
}

// Opens `path` (named so in messages) through `target`, which SQLite takes
// as a plain file name.
Result<std::unique_ptr<Store>> Open(const std::string& target, int flags,
                                    OpenMode mode, const std::string& path,
                                    const OpenExtras& extras = {}) {
  TARN_ASSIGN_OR_RETURN(
      std::unique_ptr<SqliteConnection> db,
      OpenSqliteConnection(target, flags, path, !extras.in_memory));
  if (extras.bound.wait.count() > 0) db->Bound(extras.bound.wait);
  if (extras.remove_side_files) {
    db->AfterClose([path] { RemoveSideFiles(path); });
  }
  // Direct only: no schema, trigger or view may call it.
  if (sqlite3_create_function_v2(
          db->handle(), "tarn_element_key", 1,
          SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
          ElementKeyFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(db->Refusal(sqlite3_errmsg(db->handle())));
  }
  // Cheap checks of every page read: a damaged page is an error, not rows
  // missing from an answer.
  TARN_RETURN_IF_ERROR(db->Exec("PRAGMA cell_size_check = ON"));
  TARN_RETURN_IF_ERROR(db->Exec("PRAGMA foreign_keys = ON"));
  SqliteConnection& connection = *db;
  OpenSteps steps;
  if (extras.check_adoption) steps.may_create = [&] { return MayAdopt(path); };
  steps.writer_ready = [&] { return MakeWriter(connection); };
  return OpenSqlStore(std::move(db), kDialect, mode, steps);
}

Result<std::unique_ptr<Store>> OpenEmpty(OpenMode mode) {
  return Open(
      ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, mode,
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
                                               OpenMode mode,
                                               StoreBound bound) {
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (!exists && errno != ENOENT && errno != ENOTDIR) {
    return std::unexpected(utils::PosixError(path, errno));
  }
  if (exists && !S_ISREG(info.st_mode)) {
    return std::unexpected(utils::ErrorValue{path + ": not a regular file"});
  }
  const std::string target = PlainName(path);
  // An empty file too: even a transaction that writes nothing would give
  // it a first page.
  if (mode != OpenMode::kWrite && (!exists || info.st_size == 0)) {
    return OpenEmpty(mode);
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
      return Open(ImmutableUri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                  mode, path);
    }
    OpenExtras extras{.bound = bound};
    if (flags == SQLITE_OPEN_READONLY && info.st_uid != ::geteuid()) {
      struct stat side {};
      extras.remove_side_files = ::stat((path + "-wal").c_str(), &side) != 0 &&
                                 ::stat((path + "-shm").c_str(), &side) != 0;
    }
    auto store = Open(target, flags, mode, path, extras);
    if (flags == SQLITE_OPEN_READONLY) MakeSideFilesWritable(path);
    return store;
  }
  if (exists && ::access(path.c_str(), W_OK) != 0) {
    return std::unexpected(
        utils::PosixError(path + ": cannot be written", errno));
  }
  MakeSideFilesWritable(path);
  if (!exists) {
    TARN_RETURN_IF_ERROR(CreateFile(path));
  }
  // The file just made is the caller's own whatever the file system shows
  // of its owner and mode.
  return Open(target, SQLITE_OPEN_READWRITE, mode, path,
              OpenExtras{.check_adoption = exists, .bound = bound});
}

}  // namespace tarn::registry
