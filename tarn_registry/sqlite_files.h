#ifndef TARN_TARN_REGISTRY_SQLITE_FILES_H_
#define TARN_TARN_REGISTRY_SQLITE_FILES_H_

// The SQLite store's care of its files (sqlite_store.h): the registry file
// made private, adopted only when private, and its -wal and -shm kept from
// locking out the owner or the next writer.

#include <string>

#include "utils/base/error_value.h"

namespace tarn::registry {

using utils::Result;

// A -wal or -shm that a read-only connection made copies the mode of a
// read-only registry file, and would lock out the next writer: one of the
// caller's own gets its owner's write permission back.
void MakeSideFilesWritable(const std::string& path);

// The -wal and -shm of `path` removed where they hold nothing and no one
// else has them open, as SQLite itself would remove them: for a reader
// that may not write the registry, and so cannot checkpoint it.
void RemoveSideFiles(const std::string& path);

// Creates the missing folders of `path` (mode 0700) and the file itself
// (mode 0600), empty, which SQLite then takes as a new database.
Result<void> CreateFile(const std::string& path);

// A URI that opens `path` as a file nothing changes.
std::string ImmutableUri(const std::string& path);

// A file that holds no registry yet is written into only when it is the
// caller's own and private: an empty file someone else made, or left open
// to others, would hand them every machine written into it.
Result<void> MayAdopt(const std::string& path);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_SQLITE_FILES_H_
