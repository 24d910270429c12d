/*
 * Seals and opens byte strings with AES-256-CFB through OpenSSL. Encrypt draws an IV with
 * FillRandom and hands it to Seal, which lays out IV and ciphertext; Decrypt reads the IV back
 * from the front of its input. Both directions meet in Cfb, which sets up a context, and
 * CipherUpdate, which feeds it the data. The overloads without a key load one first and then do
 * the same.
 */
#include "tarn_common/tarn_aes.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "tarn_common/cipher_update.h"
#include "utils/base/error_value.h"
#include "utils/base/scoped.h"

namespace tarn {

void InitCryptoWithoutTls() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_NO_LOAD_CONFIG,
                      nullptr);
}

utils::ErrorValue OpenSslError(std::string_view context) {
  std::string message(context);
  // Takes the oldest queued error; the queue is emptied below so that a later failure does not
  // report what is left of this one.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  ERR_clear_error();
  return utils::ErrorValue{std::move(message)};
}

std::expected<void, utils::ErrorValue> CipherUpdate(EVP_CIPHER_CTX* ctx,
                                                    const uint8_t* in,
                                                    uint8_t* out, size_t size) {
  // EVP_CipherUpdate takes an int length; walk larger inputs in pieces.
  constexpr size_t kStep = INT_MAX / 2;
  // CFB gives as many bytes as it takes, so one offset serves both buffers and written needs no
  // look. The context keeps its place inside a block between calls, so a step need not be a
  // multiple of 16. With size 0 nothing runs and the call succeeds.
  for (size_t done = 0; done < size;) {
    size_t step = std::min(kStep, size - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in + done,
                         static_cast<int>(step)) != 1) {
      return std::unexpected(OpenSslError("AES-256-CFB"));
    }
    done += step;
  }
  return {};
}

namespace {

using CipherCtxPtr = utils::CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Runs CFB128 over `in` into `out` (which may be `in`) in one direction.
std::expected<void, utils::ErrorValue> Cfb(const Key& key, const uint8_t* iv,
                                           const uint8_t* in, uint8_t* out,
                                           size_t size, bool encrypt) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr,
                                key.data(), iv, encrypt ? 1 : 0) != 1) {
    return std::unexpected(OpenSslError("setting up AES-256-CFB"));
  }
  // CFB holds no bytes back, so no final call is needed.
  return CipherUpdate(ctx.get(), in, out, size);
}

std::expected<std::string, utils::ErrorValue> Seal(const Key& key,
                                                   const uint8_t* iv,
                                                   std::string_view plain) {
  std::string sealed(kIvSize + plain.size(), '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(sealed.data());
  // The IV must be in place first, as Cfb reads it from here. For a 4-byte plain the result is 20
  // bytes, with the ciphertext from offset 16.
  std::copy(iv, iv + kIvSize, bytes);
  TARN_RETURN_IF_ERROR(Cfb(key, bytes,
                           reinterpret_cast<const uint8_t*>(plain.data()),
                           bytes + kIvSize, plain.size(), /*encrypt=*/true));
  return sealed;
}

}  // namespace

std::expected<void, utils::ErrorValue> FillRandom(std::span<uint8_t> out,
                                                  const RandomSource& source) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = source(out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(utils::PosixError("random IV", errno));
    // Without this, a source that gives nothing would keep the loop going for ever.
    if (n == 0) return std::unexpected(utils::PosixError("random IV", EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<std::string, utils::ErrorValue> Encrypt(const Key& key,
                                                      std::string_view plain) {
  // The kernel's generator, which OpenSSL itself seeds from: setting up
  // OpenSSL's DRBG for 16 bytes would cost more than the rest of a run.
  std::array<uint8_t, kIvSize> iv{};
  TARN_RETURN_IF_ERROR(FillRandom(iv, [](uint8_t* buffer, size_t size) {
    // With flags 0 the call waits until the kernel's generator has been seeded.
    return ::getrandom(buffer, size, 0);
  }));
  return Seal(key, iv.data(), plain);
}

std::expected<std::string, utils::ErrorValue> Encrypt(std::string_view plain) {
  TARN_ASSIGN_OR_RETURN(const Key key, LoadKey());
  return Encrypt(key, plain);
}

std::expected<std::string, utils::ErrorValue> Decrypt(const Key& key,
                                                      std::string sealed) {
  if (sealed.size() < kIvSize) {
    return std::unexpected(utils::ErrorValue{"ciphertext too short"});
  }
  auto* bytes = reinterpret_cast<uint8_t*>(sealed.data());
  // Input and output are the same bytes; the IV in front of them lies outside the range written.
  TARN_RETURN_IF_ERROR(Cfb(key, bytes, bytes + kIvSize, bytes + kIvSize,
                           sealed.size() - kIvSize, /*encrypt=*/false));
  // Moves the plain text to the front; a 16-byte input leaves an empty string.
  sealed.erase(0, kIvSize);
  return sealed;
}

std::expected<std::string, utils::ErrorValue> Decrypt(std::string sealed) {
  TARN_ASSIGN_OR_RETURN(const Key key, LoadKey());
  return Decrypt(key, std::move(sealed));
}

namespace testing {
std::expected<std::string, utils::ErrorValue> EncryptWithIv(
    const Key& key, const std::array<uint8_t, kIvSize>& iv,
    std::string_view plain) {
  return Seal(key, iv.data(), plain);
}
}  // namespace testing

}  // namespace tarn
