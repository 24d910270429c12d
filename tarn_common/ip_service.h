#ifndef TARN_TARN_COMMON_IP_SERVICE_H_
#define TARN_TARN_COMMON_IP_SERVICE_H_

// The setting that names the external address service, and the one URL
// asked of it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "utils/base/error_value.h"

namespace tarn {

// Where the service lives.
struct IpService {
  std::string host;  // a name, an IPv4 literal, or an IPv6 literal (bare)
  uint16_t port = 80;

  friend bool operator==(const IpService&, const IpService&) = default;
};

// Reads the service setting: "host", "host:port" or "[ipv6]" / "[ipv6]:port".
// Host names are letters, digits, ".", "-" and "_"; ports 1 to 65535. Any
// other form (a path, userinfo, a scheme, blanks, an empty host or port) is
// an error.
std::expected<IpService, utils::ErrorValue> ParseIpService(
    std::string_view setting);

// "http://<host>[:<port>]/raw", the port left out when it is 80.
std::string RawUrl(const IpService& service);

}  // namespace tarn

#endif  // TARN_TARN_COMMON_IP_SERVICE_H_
