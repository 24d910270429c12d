#ifndef TARN_TARN_REGISTRY_OPEN_STORE_H_
#define TARN_TARN_REGISTRY_OPEN_STORE_H_

// Which store a --db value names: a postgresql:// or postgres:// URI is a
// PostgreSQL database, anything else the path of an SQLite file.

#include <memory>
#include <string>
#include <string_view>

#include "tarn_registry/sqlite_store.h"
#include "tarn_registry/store.h"

namespace tarn::registry {

bool NamesPostgres(std::string_view db);

Result<std::unique_ptr<Store>> OpenAnyStore(const std::string& db,
                                            OpenMode mode);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_OPEN_STORE_H_
