#ifndef TARN_TARN_REGISTRY_SQLITE_STORE_H_
#define TARN_TARN_REGISTRY_SQLITE_STORE_H_

// The registry in one SQLite file, the embedded store.
//
// The schema is versioned with PRAGMA user_version and brought up to date
// when the file is opened for writing; the file is marked as a registry
// with PRAGMA application_id. Writers use WAL, so readers never wait for
// them, and a busy timeout, so that writers queue for each other instead of
// failing. A file that is not SQLite, is not a registry, is corrupt or comes
// from a newer version is refused before anything is written to it.

#include <memory>
#include <string>

#include "tarn_registry/store.h"

namespace tarn::registry {

// The schema version this build writes.
inline constexpr int kSqliteSchemaVersion = 3;

enum class OpenMode {
  // Reads only. A file that does not exist reads as an empty registry and is
  // not created.
  kRead,
  // Creates the file (mode 0600, missing folders 0700) when it does not
  // exist, and migrates its schema.
  kWrite,
  // Writes to the file when it exists; a file that does not reads as an
  // empty registry and is not created (for removals).
  kUpdate,
};

Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path,
                                               OpenMode mode);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_SQLITE_STORE_H_
