/*
 * Small helpers for tests: hex and key conversion, scratch files, sealed texts, and sockets on a
 * free loopback port. ScratchDir owns its folder from constructor to destructor, and its Write
 * goes through WriteFile. Seal combines KeyFrom and TestIv, so its IV depends on the seed alone.
 */
#include "tests/util/test_util.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tarn_common/base64.h"
#include "utils/base/strings.h"

namespace tarn::testing {

std::string FromHex(std::string_view hex) {
  std::string bytes;
  // "4a6f" gives the two bytes "Jo". A last odd digit is dropped, and stoi throws on a pair that
  // does not start as a number.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

std::string ToHex(std::string_view bytes) {
  std::string hex;
  for (unsigned char c : bytes) utils::AppendHex(hex, c);
  return hex;
}

Key KeyFrom(std::string_view bytes) {
  std::array<uint8_t, Key::kSize> raw{};
  EXPECT_EQ(bytes.size(), Key::kSize);
  // A wrong length fails the test above but is still copied within bounds: extra bytes are cut and
  // missing ones stay zero.
  std::copy_n(bytes.begin(), std::min(bytes.size(), raw.size()), raw.begin());
  return Key(raw);
}

ScratchDir::ScratchDir() {
  std::string templ = ::testing::TempDir() + "tarn-XXXXXX";
  char* made = ::mkdtemp(templ.data());
  EXPECT_NE(made, nullptr);
  path_ = templ;
}

// Contents are removed before their folder, and links are removed without being followed.
ScratchDir::~ScratchDir() {
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        return ::remove(p);
      },
      16, FTW_DEPTH | FTW_PHYS);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, std::string_view content,
               unsigned mode) {
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the mode changes, even to a read-only one.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

std::string ScratchDir::Write(const std::string& name, std::string_view content,
                              unsigned mode) const {
  std::string path = path_ + "/" + name;
  WriteFile(path, content, mode);
  return path;
}

std::array<uint8_t, kIvSize> TestIv(uint32_t seed) {
  std::array<uint8_t, kIvSize> iv{};
  for (auto& b : iv) {
    // Unsigned arithmetic wraps at 32 bits by definition, so a seed gives the same bytes
    // everywhere. Seed 1 becomes 1103527590, and bits 16 to 23 of that give 198 as the first byte.
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return iv;
}

std::string Seal(std::string_view key, std::string_view plain, uint32_t seed) {
  auto sealed = EncryptWithIv(KeyFrom(key), TestIv(seed), plain);
  EXPECT_TRUE(sealed.has_value());
  return EncodeBase64Url(sealed.value_or(""));
}

bool Printable(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // Accepts 0x20 to 0x7e, so a newline fails and an empty text passes.
    if (b < 0x20 || b >= 0x7f) return false;
  }
  return true;
}

LoopbackSocket BindLoopback(bool listen) {
  LoopbackSocket made;
  made.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // The port in addr is 0, which makes bind choose a free one; getsockname then reads it back.
  // made.port is set only if every step worked.
  if (made.fd.valid() &&
      ::bind(made.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
          0 &&
      (!listen || ::listen(made.fd.get(), 16) == 0) &&
      ::getsockname(made.fd.get(), reinterpret_cast<sockaddr*>(&addr),
                    &length) == 0) {
    made.port = ntohs(addr.sin_port);
  }
  return made;
}

}  // namespace tarn::testing
