#include "tarn_common/key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "utils/base/error_value.h"

namespace tarn {
namespace {

// Longest file that can hold a key: 32 characters and "\r\n". Reading one
// byte more tells a longer file apart without reading it whole.
constexpr size_t kMaxKeyFileSize = Key::kSize + 2;

utils::ErrorValue KeyError(const std::string& path, std::string_view problem) {
  std::string message = "sealing key file ";
  message += path;
  message += ": ";
  message += problem;
  return utils::ErrorValue{std::move(message)};
}

// Wipes a buffer that held key material, whatever path leaves the scope.
struct Wiper {
  void* data;
  size_t size;
  ~Wiper() { OPENSSL_cleanse(data, size); }
};

struct FdCloser {
  void operator()(const int* fd) const { ::close(*fd); }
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return std::unexpected(
        utils::PosixError("sealing key file " + path, errno));
  }
  std::unique_ptr<const int, FdCloser> closer(&fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(
        utils::PosixError("sealing key file " + path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(KeyError(path, "not a regular file"));
  }

  std::array<uint8_t, kMaxKeyFileSize + 1> buffer{};
  Wiper wipe{buffer.data(), buffer.size()};
  size_t size = 0;
  while (size < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          utils::PosixError("sealing key file " + path, errno));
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
    return std::unexpected(
        KeyError(path, size > kMaxKeyFileSize
                           ? "must hold exactly 32 characters, holds more"
                           : "must hold exactly 32 characters, holds " +
                                 std::to_string(key_size)));
  }
  std::array<uint8_t, Key::kSize> bytes{};
  Wiper wipe_bytes{bytes.data(), bytes.size()};
  for (size_t i = 0; i < Key::kSize; ++i) {
    if (buffer[i] < 0x20 || buffer[i] > 0x7e) {
      // The position is safe to name; the byte itself is not.
      return std::unexpected(
          KeyError(path, "character " + std::to_string(i + 1) +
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
