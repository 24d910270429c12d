/*
 * Checks the cipher against published vectors with a fixed IV, the random IV code with a scripted
 * source, and the whole against the openssl command line in both directions. The scripted source
 * takes the place of getrandom, so short reads and errors happen on demand. The command-line tests
 * go through the printed base64 form, pass data in files of a scratch directory, and need an
 * openssl program on the path.
 */
#include "tarn_common/tarn_aes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarn_common/base64.h"
#include "tests/util/test_util.h"

namespace tarn {
namespace {

using testing::FromHex;
using testing::KeyFrom;
using testing::ReadFile;
using testing::ScratchDir;
using testing::ToHex;

// NIST SP 800-38A, F.3.17 (CFB128-AES256.Encrypt) and F.3.18 (Decrypt).
constexpr char kNistKey[] =
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
constexpr char kNistIv[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kNistPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr char kNistCipher[] =
    "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
    "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471";

std::array<uint8_t, kIvSize> NistIv() {
  std::array<uint8_t, kIvSize> iv{};
  std::string bytes = FromHex(kNistIv);
  std::copy(bytes.begin(), bytes.end(), iv.begin());
  return iv;
}

TEST(AesCfbTest, NistVectorsFullAndPartialBlocks) {
  Key key = KeyFrom(FromHex(kNistKey));
  std::string plain = FromHex(kNistPlain);
  std::string cipher = FromHex(kNistCipher);
  // Whole vector, and cut short: a last partial block uses only as much
  // keystream as it needs.
  for (size_t size : {size_t{64}, size_t{17}, size_t{5}, size_t{0}}) {
    // 64 is four blocks, 17 one block and a byte, 5 less than a block. A shorter plain text gives
    // the matching prefix of the full ciphertext, since a CFB byte depends on nothing after it.
    auto sealed = testing::EncryptWithIv(key, NistIv(), plain.substr(0, size));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(ToHex(*sealed), kNistIv + ToHex(cipher.substr(0, size)));
    auto opened = Decrypt(key, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(ToHex(*opened), ToHex(plain.substr(0, size)));
  }
}

TEST(AesCfbTest, ShortCiphertextFails) {
  Key key = KeyFrom(FromHex(kNistKey));
  // 15 bytes cannot hold an IV; 16 hold one and no ciphertext.
  auto opened = Decrypt(key, std::string(15, 'x'));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "ciphertext too short");
  // The "?" tells a failure from the empty text expected here.
  EXPECT_EQ(Decrypt(key, std::string(16, 'x')).value_or("?"), "");
}

TEST(AesCfbTest, EncryptUsesAFreshRandomIv) {
  Key key = KeyFrom(FromHex(kNistKey));
  auto a = Encrypt(key, "same");
  auto b = Encrypt(key, "same");
  ASSERT_TRUE(a && b);
  // 16 bytes of IV and 4 of text.
  EXPECT_EQ(a->size(), 20u);
  EXPECT_NE(a->substr(0, 16), b->substr(0, 16));
}

// A getrandom stand-in that follows a script: each step gives that many
// bytes (counting up from 1) or fails with that errno.
struct Step {
  // An upper bound: the source gives no more than the caller asks for.
  size_t bytes = 0;
  int error = 0;
};

TEST(RandomIvTest, FillsThroughShortReadsAndInterruptions) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string error;  // empty: all 16 bytes are filled in order
  };
  // The interrupted case gives 5 and 11 bytes around two EINTR failures, 16 in all. In the failing
  // one, the 4 bytes already had do not count as success.
  const std::vector<Case> cases = {
      {"all at once", {{16}}, ""},
      {"short reads", {{1}, {7}, {8}}, ""},
      {"interrupted", {{0, EINTR}, {5}, {0, EINTR}, {11}}, ""},
      {"fails", {{4}, {0, ENOSYS}}, "random IV: Function not implemented"},
      {"no progress", {{0}}, "random IV: Input/output error"},
  };
  for (const Case& c : cases) {
    size_t step = 0;
    uint8_t next = 1;
    auto source = [&](uint8_t* buffer, size_t size) -> ssize_t {
      // Ends a run that asks too often, before steps is read past its end.
      if (step == c.steps.size()) {
        errno = ENOSYS;
        ADD_FAILURE() << c.what << ": called after the script ended";
        return -1;
      }
      Step s = c.steps[step++];
      if (s.error != 0) {
        errno = s.error;
        return -1;
      }
      size_t n = std::min(s.bytes, size);
      // next runs on across calls, so a chunk written at the wrong offset shows up as a wrong
      // value in the check below.
      for (size_t i = 0; i < n; ++i) buffer[i] = next++;
      return static_cast<ssize_t>(n);
    };
    std::array<uint8_t, kIvSize> iv{};
    auto filled = FillRandom(iv, source);
    if (c.error.empty()) {
      ASSERT_TRUE(filled.has_value())
          << c.what << ": " << filled.error().message;
      for (size_t i = 0; i < iv.size(); ++i) {
        EXPECT_EQ(iv[i], i + 1) << c.what;
      }
      // A fill that stopped before the script ended would show here.
      EXPECT_EQ(step, c.steps.size()) << c.what;
    } else {
      ASSERT_FALSE(filled.has_value()) << c.what;
      EXPECT_EQ(filled.error().message, c.error) << c.what;
    }
  }
}

// The openssl command line is an independent implementation of the same
// cipher; each side must open what the other sealed.
class OpensslCrossCheck : public ::testing::Test {
 protected:
  int Openssl(const std::string& direction, const std::string& iv_hex,
              const std::string& in, const std::string& out) {
    // The key goes in as hex, which keeps its special characters from the shell; -K takes it as
    // the raw key, not as a passphrase.
    std::string command = "openssl enc " + direction + " -aes-256-cfb -K " +
                          ToHex(kKey) + " -iv " + iv_hex + " -in " + in +
                          " -out " + out;
    return std::system(command.c_str());
  }
  static constexpr char kKey[] = "Q7p!x2Lm#9vR@4tZ&8wK*1sN^6yH$3bJ";
  ScratchDir dir_;
};

TEST_F(OpensslCrossCheck, OurSealOpensWithOpenssl) {
  const std::string code = "abc^02:00:00:00:00:01^10.1.2.3^198.51.100.7\n";
  std::string printed = Base64Encode(KeyFrom(kKey), code);
  auto sealed = DecodeBase64Url(printed);
  ASSERT_TRUE(sealed.has_value());
  // openssl takes the IV as an argument, so the file holds just the ciphertext, from offset 16 on.
  std::string in = dir_.Write("sealed.bin", sealed->substr(16));
  ASSERT_EQ(Openssl("-d", ToHex(sealed->substr(0, 16)), in,
                    dir_.path() + "/plain.bin"),
            0);
  EXPECT_EQ(ReadFile(dir_.path() + "/plain.bin"), code);
}

TEST_F(OpensslCrossCheck, OpensslSealOpensWithOurs) {
  // 115 bytes: seven whole blocks and three bytes more.
  const std::string code = "uuid^^10.9.8.7^" + std::string(100, 'z');
  const std::string iv = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  std::string in = dir_.Write("plain.bin", code);
  ASSERT_EQ(Openssl("-e", iv, in, dir_.path() + "/sealed.bin"), 0);
  // Puts the IV back in front, since openssl writes the ciphertext alone.
  std::string printed =
      EncodeBase64Url(FromHex(iv) + ReadFile(dir_.path() + "/sealed.bin"));
  Opened opened = Base64Decode(KeyFrom(kKey), printed);
  EXPECT_FALSE(opened.error.has_value());
  EXPECT_EQ(opened.text, code);
}

}  // namespace
}  // namespace tarn
