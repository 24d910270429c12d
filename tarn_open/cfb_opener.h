#ifndef TARN_TARN_OPEN_CFB_OPENER_H_
#define TARN_TARN_OPEN_CFB_OPENER_H_

#include <openssl/evp.h>

#include <expected>
#include <string>
#include <string_view>

#include "tarn_common/key.h"
#include "utils/base/error_value.h"
#include "utils/base/scoped.h"

namespace tarn {

// Opens many sealed texts under one key: the cipher is set up once and each
// Open only loads the IV. Open gives what Decrypt(key, sealed) gives. One
// object must not be used by two threads at once; the key schedule it holds
// is wiped when it goes away.
class CfbOpener {
 public:
  // Fails when the cipher cannot be set up.
  static std::expected<CfbOpener, utils::ErrorValue> Make(const Key& key);

  std::expected<std::string, utils::ErrorValue> Open(std::string_view sealed);

  // Opening in pieces, for a caller that may stop early: Begin loads the IV
  // (the first 16 bytes of `sealed`), then each Continue opens the bytes
  // that follow those of the call before into `out`. Pieces opened in turn
  // give what Open gives.
  std::expected<void, utils::ErrorValue> Begin(std::string_view sealed);
  std::expected<void, utils::ErrorValue> Continue(std::string_view in,
                                                  char* out);

 private:
  using Ctx = utils::CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
  explicit CfbOpener(Ctx ctx) : ctx_(std::move(ctx)) {}

  Ctx ctx_;
};

}  // namespace tarn

#endif  // TARN_TARN_OPEN_CFB_OPENER_H_
