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

#include "tarn_registry/store.h"  // OpenMode

namespace tarn::registry {

// The schema version this build writes.
inline constexpr int kSqliteSchemaVersion = 6;

Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path,
                                               OpenMode mode,
                                               StoreBound bound = {});

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_SQLITE_STORE_H_
