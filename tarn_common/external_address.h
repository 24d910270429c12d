#ifndef TARN_TARN_COMMON_EXTERNAL_ADDRESS_H_
#define TARN_TARN_COMMON_EXTERNAL_ADDRESS_H_

// The one HTTP exchange of the tool: GET http://<service>/raw. libcurl moves
// the bytes, here and nowhere else; redirects, the proxy, the header and body
// bounds and the gzip coding are decided by the pure pieces in ip_service.h,
// redirect.h, proxy.h, response_head.h and body_decoder.h.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "utils/base/error_value.h"

namespace tarn {

// Connecting, name lookup included, gives up after this.
inline constexpr std::chrono::seconds kIpServiceConnectTimeout{30};
// The whole exchange, every redirect and the body included.
inline constexpr std::chrono::seconds kIpServiceExchangeTimeout{60};
// Largest body accepted, after decoding.
inline constexpr size_t kIpServiceBodyLimit = 64 * 1024;
// Largest header block of one request (interim answers and trailers count).
inline constexpr size_t kIpServiceHeaderLimit = 64 * 1024;

// GET http://<service>/raw, the service taken from
// $TARN_MACHINE_ID_IP_SERVICE, or the build's default when that is unset or
// empty. Gives the body byte for byte whatever the status; the empty text
// when the final answer came but its body could not be read (broken off,
// corrupt gzip, over kIpServiceBodyLimit). An error when no answer was had:
// a bad service setting, a refused proxy, name lookup, connect, TLS or
// protocol failure, oversized headers, the exchange's time limit,
// a redirect that may not be followed or one too many.
std::expected<std::string, utils::ErrorValue> FetchExternalAddress();

}  // namespace tarn

#endif  // TARN_TARN_COMMON_EXTERNAL_ADDRESS_H_
