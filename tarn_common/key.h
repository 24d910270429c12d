#ifndef TARN_TARN_COMMON_KEY_H_
#define TARN_TARN_COMMON_KEY_H_

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "utils/base/error_value.h"

namespace tarn {

// The 32-byte sealing key. Its bytes are wiped when the Key goes away and
// are never rendered anywhere; copies are not allowed so that exactly one
// wipe covers them.
class Key {
 public:
  static constexpr size_t kSize = 32;

  explicit Key(const std::array<uint8_t, kSize>& bytes);
  ~Key();
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  const uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<uint8_t, kSize> bytes_;
};

// The key file in force: $TARN_MACHINE_ID_KEY_FILE when set and not empty,
// else the default chosen when the build was configured.
std::string KeyFilePath();

// Reads a key file: exactly 32 printable ASCII characters (0x20 to 0x7E),
// optionally followed by one "\n" or "\r\n". Anything but a regular file
// (a FIFO, socket, device or folder) is refused before it is opened for
// reading, so nothing blocks or wakes a device. On failure the error names
// the file, quoted with utils::QuoteForMessage, and the problem, never any
// of the file's content.
std::expected<Key, utils::ErrorValue> LoadKeyFile(const std::string& path);

// LoadKeyFile(KeyFilePath()).
std::expected<Key, utils::ErrorValue> LoadKey();

}  // namespace tarn

#endif  // TARN_TARN_COMMON_KEY_H_
