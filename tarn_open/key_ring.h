#ifndef TARN_TARN_OPEN_KEY_RING_H_
#define TARN_TARN_OPEN_KEY_RING_H_

#include <span>
#include <string>
#include <vector>

#include "tarn_open/open_code.h"

namespace tarn {

struct LoadedKeyRing {
  KeyRing ring;
  // One message for each key file that could not be loaded, in order.
  std::vector<std::string> complaints;
};

// Loads the key files in the order given, each known in the ring by its
// path; with no paths, the deployment's key setting (KeyFilePath). A file
// that cannot be loaded gives a complaint and is left out, so a ring may
// end up empty: the caller decides whether that is fatal.
LoadedKeyRing LoadKeyRing(std::span<const std::string> paths);

}  // namespace tarn

#endif  // TARN_TARN_OPEN_KEY_RING_H_
