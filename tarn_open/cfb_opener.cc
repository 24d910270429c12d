/*
 * Decrypts AES-256-CFB texts that carry their IV in front. Make loads the key into the context;
 * Begin then loads an IV, and Continue advances the same context, so a Begin must precede the
 * first Continue of each text. Open runs both over a whole text.
 */
#include "tarn_open/cfb_opener.h"

#include <openssl/evp.h>

#include "tarn_common/cipher_update.h"
#include "tarn_common/tarn_aes.h"
#include "utils/base/error_value.h"

namespace tarn {

std::expected<CfbOpener, utils::ErrorValue> CfbOpener::Make(const Key& key) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr,
                                 key.data(), nullptr) != 1) {
    return std::unexpected(OpenSslError("setting up AES-256-CFB"));
  }
  return CfbOpener(std::move(ctx));
}

std::expected<void, utils::ErrorValue> CfbOpener::Begin(
    std::string_view sealed) {
  // A text of exactly kIvSize bytes passes and opens to an empty string.
  if (sealed.size() < kIvSize) {
    return std::unexpected(utils::ErrorValue{"ciphertext too short"});
  }
  // Loading only the IV keeps the key schedule made by Make.
  if (EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr,
                         reinterpret_cast<const uint8_t*>(sealed.data())) !=
      1) {
    return std::unexpected(OpenSslError("setting the IV of AES-256-CFB"));
  }
  return {};
}

std::expected<void, utils::ErrorValue> CfbOpener::Continue(std::string_view in,
                                                           char* out) {
  return CipherUpdate(ctx_.get(), reinterpret_cast<const uint8_t*>(in.data()),
                      reinterpret_cast<uint8_t*>(out), in.size());
}

std::expected<std::string, utils::ErrorValue> CfbOpener::Open(
    std::string_view sealed) {
  TARN_RETURN_IF_ERROR(Begin(sealed));
  // Begin has refused anything shorter than the IV, so the subtraction cannot wrap. CFB adds no
  // padding: output and input are equally long.
  std::string opened(sealed.size() - kIvSize, '\0');
  TARN_RETURN_IF_ERROR(Continue(sealed.substr(kIvSize), opened.data()));
  return opened;
}

}  // namespace tarn
