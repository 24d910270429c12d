#include "tarn_open/key_ring.h"

#include "tarn_common/key.h"

namespace tarn {

LoadedKeyRing LoadKeyRing(std::span<const std::string> paths) {
  LoadedKeyRing loaded;
  std::vector<std::string> defaults;
  if (paths.empty()) {
    defaults.push_back(KeyFilePath());
    paths = defaults;
  }
  for (const std::string& path : paths) {
    auto key = LoadKeyFile(path);
    if (!key) {
      loaded.complaints.push_back(std::move(key.error().message));
      continue;
    }
    if (auto added = loaded.ring.Add(path, *key); !added) {
      loaded.complaints.push_back(std::move(added.error().message));
    }
  }
  return loaded;
}

}  // namespace tarn
