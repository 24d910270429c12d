#ifndef TARN_TARN_COMMON_TARN_AES_H_
#define TARN_TARN_COMMON_TARN_AES_H_

// Sealing and opening: AES-256-CFB128 behind a 16-byte random IV.
// Sealed bytes are IV followed by ciphertext, as long as the input plus 16.
// There is no integrity check: any input of 16 bytes or more opens.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tarn_common/key.h"
#include "utils/base/error_value.h"

namespace tarn {

constexpr size_t kIvSize = 16;

// Sets OpenSSL up for a process that only seals or opens codes and makes no
// TLS connection: no clean-up at exit, none of the legacy name tables and no
// configuration file, whose set-up cost a one-code run more than the rest of
// its work. A TLS client needs the configured policy and may look digests
// up by name, so a process that may make one must not call this. Call it
// before any other use of OpenSSL.
void InitCryptoWithoutTls();

// Something that behaves like getrandom(2) without flags: fills up to `size`
// bytes and gives their number, or -1 with errno set.
using RandomSource = std::function<ssize_t(uint8_t* buffer, size_t size)>;

// Fills all of `out` from `source`, going on after short reads and
// interrupted calls. Fails with "random IV: <reason>" when the source fails
// or stops giving bytes. Encrypt uses it with getrandom(2).
std::expected<void, utils::ErrorValue> FillRandom(std::span<uint8_t> out,
                                                  const RandomSource& source);

// Seals `plain` under the deployment key (LoadKey). Fails when the key
// cannot be had, the cipher cannot be set up or no random bytes can be had.
std::expected<std::string, utils::ErrorValue> Encrypt(std::string_view plain);
std::expected<std::string, utils::ErrorValue> Encrypt(const Key& key,
                                                      std::string_view plain);

// Opens sealed bytes under the deployment key. Fails with "ciphertext too
// short" below 16 bytes, or when the key cannot be had. Works in place on
// `sealed`, whose bytes from offset 16 on become the result.
std::expected<std::string, utils::ErrorValue> Decrypt(std::string sealed);
std::expected<std::string, utils::ErrorValue> Decrypt(const Key& key,
                                                      std::string sealed);

namespace testing {
// Seals with a chosen IV, for checking against published vectors.
std::expected<std::string, utils::ErrorValue> EncryptWithIv(
    const Key& key, const std::array<uint8_t, kIvSize>& iv,
    std::string_view plain);
}  // namespace testing

}  // namespace tarn

#endif  // TARN_TARN_COMMON_TARN_AES_H_
