#include "tarn_registry/database_path.h"

#include <string_view>
#include <utility>

#include "tarn_registry/open_store.h"

namespace tarn::registry {

utils::Result<std::string> DatabasePath(
    const std::optional<std::string>& given,
    const std::function<const char*(const char*)>& getenv) {
  // What a value given names: a path, a URI, or neither.
  auto named = [](std::string_view from,
                  std::string_view value) -> utils::Result<std::string> {
    auto name = NameStore(value);
    if (!name) {
      return std::unexpected(
          utils::ErrorValue{std::string(from) + ": " + name.error().message});
    }
    return std::move(name->db);
  };
  if (given) return named("--db", *given);
  auto set = [&](const char* name) -> std::optional<std::string> {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  if (auto db = set("TARN_MACHINE_REGISTRY_DB")) {
    return named("TARN_MACHINE_REGISTRY_DB", *db);
  }
  // A relative XDG_DATA_HOME is invalid and to be ignored.
  if (auto data = set("XDG_DATA_HOME"); data && data->starts_with('/')) {
    return *data + "/tarn/machines.db";
  }
  if (auto home = set("HOME")) return *home + "/.local/share/tarn/machines.db";
  return std::unexpected(utils::ErrorValue{
      "no store: give --db, or set TARN_MACHINE_REGISTRY_DB or HOME"});
}

}  // namespace tarn::registry
