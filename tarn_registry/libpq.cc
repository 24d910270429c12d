#include "tarn_registry/libpq.h"

#include <dlfcn.h>

#include <string>

#include "utils/base/scoped.h"
#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

struct Loaded {
  utils::CHandle<void, dlclose> library;
  LibPq functions;
  std::string error;
};

Loaded Load() {
  Loaded loaded;
  // RTLD_LOCAL: its symbols serve only the table, never another library.
  // RTLD_NODELETE: it stays mapped after the handle closes at exit, as a
  // linked library would; unloaded there, after a password login, it made
  // the leak checker of sanitized builds crash.
  loaded.library.reset(
      dlopen(kLibPqName, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!loaded.library) {
    const char* why = dlerror();
    loaded.error = std::string("the PostgreSQL client library ") + kLibPqName +
                   " cannot be loaded: " +
                   utils::QuoteForMessage(why ? why : "unknown reason") +
                   " (install libpq5)";
    return loaded;
  }
#define TARN_LIBPQ_RESOLVE(name)                                               \
  loaded.functions.name =                                                      \
      reinterpret_cast<decltype(&::name)>(dlsym(loaded.library.get(), #name)); \
  if (loaded.functions.name == nullptr) {                                      \
    loaded.error = std::string("the PostgreSQL client library ") +             \
                   kLibPqName +                                                \
                   " has no " #name                                            \
                   " (libpq 14 or later is "                                   \
                   "needed)";                                                  \
    return loaded;                                                             \
  }
  TARN_LIBPQ_FUNCTIONS(TARN_LIBPQ_RESOLVE)
#undef TARN_LIBPQ_RESOLVE
  return loaded;
}

}  // namespace

std::expected<const LibPq*, utils::ErrorValue> LoadLibPq() {
  static const Loaded loaded = Load();
  if (!loaded.error.empty()) {
    return std::unexpected(utils::ErrorValue{loaded.error});
  }
  return &loaded.functions;
}

void FreeResult(PGresult* result) { Pq().PQclear(result); }

}  // namespace tarn::registry
