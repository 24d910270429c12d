/*
 * Turns the service setting into a checked host and port, and builds the URL from them.
 * ParseIpService splits the text by brackets or at the first colon and checks each part; a failure
 * returns an error that quotes the whole setting. RawUrl checks nothing itself and expects an IPv6
 * host without brackets, as the parser leaves it.
 */
#include "tarn_common/ip_service.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "utils/base/strings.h"

namespace tarn {

std::expected<IpService, utils::ErrorValue> ParseIpService(
    std::string_view setting) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(utils::ErrorValue{"ip service " +
                                             utils::QuoteForMessage(setting) +
                                             ": " + std::string(reason)});
  };
  std::string_view host = setting;
  // Absent and empty differ: without a port the default of 80 stays, while "example.test:" gives
  // an empty one, which is refused.
  std::optional<std::string_view> port;
  IpService service;
  if (setting.starts_with('[')) {
    size_t close = setting.find(']');
    if (close == std::string_view::npos) return fail("no closing \"]\"");
    host = setting.substr(1, close - 1);
    std::string_view rest = setting.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return fail("junk after \"]\"");
      port = rest.substr(1);
    }
    in6_addr address{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) {
      return fail("not an IPv6 address inside \"[]\"");
    }
  } else {
    // With the first colon as the border, "::1" has an empty host and "a:80:81" has the port
    // "80:81"; both fail below.
    if (size_t colon = setting.find(':'); colon != std::string_view::npos) {
      host = setting.substr(0, colon);
      port = setting.substr(colon + 1);
    }
    if (host.empty()) return fail("empty host");
    auto name_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
             (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    };
    if (!std::ranges::all_of(host, name_char)) {
      return fail("host may hold only letters, digits, \".\", \"-\", \"_\"");
    }
  }
  service.host = host;
  if (port) {
    unsigned value = 0;
    auto [end, ec] =
        std::from_chars(port->data(), port->data() + port->size(), value);
    // from_chars stops at the first non-digit without an error, so "80a" is caught only by
    // comparing `end`. The length limit refuses zero-padded text such as "000080".
    if (port->empty() || port->size() > 5 || ec != std::errc() ||
        end != port->data() + port->size() || value < 1 || value > 65535) {
      return fail("port must be a number from 1 to 65535");
    }
    service.port = static_cast<uint16_t>(value);
  }
  return service;
}

std::string RawUrl(const IpService& service) {
  std::string url = "http://";
  if (service.host.find(':') != std::string::npos) {
    url += "[" + service.host + "]";
  } else {
    url += service.host;
  }
  if (service.port != 80) url += ":" + std::to_string(service.port);
  return url + "/raw";
}

}  // namespace tarn
