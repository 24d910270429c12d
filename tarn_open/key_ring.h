#ifndef TARN_TARN_OPEN_KEY_RING_H_
#define TARN_TARN_OPEN_KEY_RING_H_

// The keys a receiver opens printed codes under, and where they come from.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_common/key.h"
#include "tarn_open/open_code.h"
#include "utils/base/error_value.h"

namespace tarn {

// The keys a receiver holds, each known by a name (the path of its key file;
// never its content), tried in the order they were added. The key material
// lives only in the cipher set up for each key, wiped when the ring goes.
// Not for use by two threads at once.
class KeyRing {
 public:
  KeyRing();
  ~KeyRing();
  KeyRing(KeyRing&&) noexcept;
  KeyRing& operator=(KeyRing&&) noexcept;

  // Fails when the cipher cannot be set up for `key`.
  std::expected<void, utils::ErrorValue> Add(std::string name, const Key& key);

  size_t size() const;
  const std::string& name(size_t index) const;

  // Cleans `input` (CleanPrinted), decodes it and opens it under each key in
  // turn; the first key under which it opens to a well-formed machine code
  // wins. With no keys nothing opens.
  OpenResult Open(std::string_view input);
  // The same, without trying the keys marked in `ruled_out` (as given by an
  // OpenResult of a text that `input` continues).
  OpenResult Open(std::string_view input, const std::vector<bool>& ruled_out);

 private:
  struct Entry;
  std::vector<Entry> entries_;
};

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
