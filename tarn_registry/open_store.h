#ifndef TARN_TARN_REGISTRY_OPEN_STORE_H_
#define TARN_TARN_REGISTRY_OPEN_STORE_H_

// Which store a --db value names: a postgresql:// or postgres:// URI is a
// PostgreSQL database, anything else the path of an SQLite file, except
// what looks like a connection string of another form.

#include <memory>
#include <string>
#include <string_view>

#include "tarn_registry/store.h"

namespace tarn::registry {

struct StoreName {
  bool postgres = false;
  // The file's path as given, or the URI with its scheme in lower case,
  // the only form libpq takes.
  std::string db;
};

// The scheme in any case names a PostgreSQL database. Refused, since they
// would otherwise become a file named after them, password and all: libpq's
// key=value form, a URI of another scheme, white space around a URI, and a
// URI whose user name or password holds an unencoded "@" (libpq would take
// what follows it for the host, and name it in messages). The error never
// repeats the value.
Result<StoreName> NameStore(std::string_view db);

// A postgresql:// or postgres:// URI, the scheme in any case: what `db`
// names, before any store is opened. How an open store reads (whether it
// fetches in bulk, say) is the store's to tell (BatchRows::FetchesInBulk).
bool NamesPostgres(std::string_view db);

Result<std::unique_ptr<Store>> OpenAnyStore(const std::string& db,
                                            OpenMode mode,
                                            StoreBound bound = {});

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_OPEN_STORE_H_
