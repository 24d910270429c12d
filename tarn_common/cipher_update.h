#ifndef TARN_TARN_COMMON_CIPHER_UPDATE_H_
#define TARN_TARN_COMMON_CIPHER_UPDATE_H_

// The cipher loop that sealing and the receiving side's bulk opener share.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "utils/base/error_value.h"

struct evp_cipher_ctx_st;

namespace tarn {

// "<context>: <OpenSSL's reason>", draining OpenSSL's error queue.
utils::ErrorValue OpenSslError(std::string_view context);

// Runs a set-up context over `in` into `out` (which may be `in`), in the
// direction the context was set up for, in int-sized pieces.
std::expected<void, utils::ErrorValue> CipherUpdate(evp_cipher_ctx_st* ctx,
                                                    const uint8_t* in,
                                                    uint8_t* out, size_t size);

}  // namespace tarn

#endif  // TARN_TARN_COMMON_CIPHER_UPDATE_H_
