#include "tarn_registry/open_store.h"

#include "tarn_registry/pg_store.h"

namespace tarn::registry {

bool NamesPostgres(std::string_view db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

Result<std::unique_ptr<Store>> OpenAnyStore(const std::string& db,
                                            OpenMode mode) {
  if (NamesPostgres(db)) return OpenPgStore(db, mode);
  return OpenSqliteStore(db, mode);
}

}  // namespace tarn::registry
