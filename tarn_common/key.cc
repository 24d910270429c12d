#include "tarn_common/key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "utils/base/error_value.h"
#include "utils/base/regular_file.h"
#include "utils/base/scoped.h"
#include "utils/base/strings.h"

namespace tarn {
namespace {

// Longest file that can hold a key: 32 characters and "\r\n". Reading one
// byte more tells a longer file apart without reading it whole.
constexpr size_t kMaxKeyFileSize = Key::kSize + 2;

// Wipes a buffer that held key material, whatever path leaves the scope.
struct Wiper {
  void* data;
  size_t size;
  ~Wiper() { OPENSSL_cleanse(data, size); }
};

}  // namespace

Key::Key(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

Key::~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Key::Key(Key&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

std::string KeyFilePath() {
  const char* path = std::getenv("TARN_MACHINE_ID_KEY_FILE");
  if (path != nullptr && *path != '\0') return path;
  return TARN_DEFAULT_KEY_FILE;
}

std::expected<Key, utils::ErrorValue> LoadKeyFile(const std::string& path) {
  const std::string context =
      "sealing key file " + utils::QuoteForMessage(path);
  TARN_ASSIGN_OR_RETURN(auto fd, utils::OpenRegularFile(path, context));

  std::array<uint8_t, kMaxKeyFileSize + 1> buffer{};
  Wiper wipe{buffer.data(), buffer.size()};
  size_t size = 0;
  while (size < buffer.size()) {
    ssize_t n = ::read(fd.get(), buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(utils::PosixError(context, errno));
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }

  // One trailing line break is allowed so that a key written with echo works.
  size_t key_size = size;
  if (key_size >= 1 && buffer[key_size - 1] == '\n') {
    --key_size;
    if (key_size >= 1 && buffer[key_size - 1] == '\r') --key_size;
  }
  if (key_size != Key::kSize) {
    return std::unexpected(utils::ContextError(
        context, size > kMaxKeyFileSize
                     ? "must hold exactly 32 characters, holds more"
                     : "must hold exactly 32 characters, holds " +
                           std::to_string(key_size)));
  }
  std::array<uint8_t, Key::kSize> bytes{};
  Wiper wipe_bytes{bytes.data(), bytes.size()};
  for (size_t i = 0; i < Key::kSize; ++i) {
    if (buffer[i] < 0x20 || buffer[i] > 0x7e) {
      // The position is safe to name; the byte itself is not.
      return std::unexpected(utils::ContextError(
          context, "character " + std::to_string(i + 1) +
                       " is not printable ASCII (0x20 to 0x7E)"));
    }
    bytes[i] = buffer[i];
  }
  return Key(bytes);
}

std::expected<Key, utils::ErrorValue> LoadKey() {
  return LoadKeyFile(KeyFilePath());
}

}  // namespace tarn
