#ifndef TARN_TESTS_UTIL_TEST_UTIL_H_
#define TARN_TESTS_UTIL_TEST_UTIL_H_

// Small helpers shared by the unit and process tests.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarn_common/key.h"
#include "tarn_common/tarn_aes.h"
#include "utils/base/scoped.h"

namespace tarn::testing {

// Bytes from hex digits ("00ff" -> "\x00\xff"); the input must be valid.
std::string FromHex(std::string_view hex);
std::string ToHex(std::string_view bytes);

// A Key from 32 ASCII characters or 32 raw bytes.
Key KeyFrom(std::string_view bytes);

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Writes `content` to `path`, then sets `mode`.
void WriteFile(const std::string& path, std::string_view content,
               unsigned mode = 0600);

// A scratch folder removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to path()/name with `mode` and returns its path.
  std::string Write(const std::string& name, std::string_view content,
                    unsigned mode = 0600) const;

 private:
  std::string path_;
};

// The product UUID of the tests' machine codes.
inline constexpr char kTestUuid[] = "4c4c4544-0042-3510-8053-b7c04f4e3232";

// A fixed IV made from `seed`, so that damage lands where a case says.
std::array<uint8_t, kIvSize> TestIv(uint32_t seed);

// `plain` sealed under the 32 characters `key` behind TestIv(seed), in the
// printed form. The bytes go in as they are, not narrowed.
std::string Seal(std::string_view key, std::string_view plain,
                 uint32_t seed = 1);

// A TCP socket bound to a free port of 127.0.0.1: listening, it is a
// server that takes connections and never speaks; not listening, a port
// that refuses. `port` is 0 when it could not be made.
struct LoopbackSocket {
  utils::ScopedFd fd;
  int port = 0;
};
LoopbackSocket BindLoopback(bool listen);

// Bytes a terminal would take as commands: ESC, OSC, a C1 byte (raw and in
// UTF-8) and a line feed. Outside text in a message must never keep them.
inline constexpr char kHostile[] = "\x1b[31m\x1b]0;owned\x07\x9b\xc2\x9b\n";

// Whether every byte of `text` is printable ASCII.
bool Printable(std::string_view text);

}  // namespace tarn::testing

#endif  // TARN_TESTS_UTIL_TEST_UTIL_H_
