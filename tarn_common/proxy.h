#ifndef TARN_TARN_COMMON_PROXY_H_
#define TARN_TARN_COMMON_PROXY_H_

// Which proxy, if any, a request goes through, decided from the usual proxy
// variables of the environment. libcurl is never left to read them itself:
// it would honour ALL_PROXY and ignore an upper-case HTTP_PROXY.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/base/error_value.h"

namespace tarn {

// Looks up one environment variable; nullopt when it is unset.
using EnvLookup =
    std::function<std::optional<std::string>(const std::string& name)>;

// The process environment, through getenv.
EnvLookup ProcessEnvironment();

// A proxy as libcurl is to be given it: the credentials apart from the URL,
// so that no text of libcurl's can quote them.
struct Proxy {
  std::string url;  // "<scheme>://<host>[:<port>]"; empty for direct
  std::optional<std::string> user;      // decoded
  std::optional<std::string> password;  // decoded

  friend bool operator==(const Proxy&, const Proxy&) = default;
};

// Reads the value of the proxy variable `name`; a value without "://" is
// taken as http://<value>. Schemes http, https, socks4, socks4a, socks5 and
// socks5h; a host; an optional port from 1 to 65535; nothing after the
// authority but "/". Credentials whose decoded form holds a control byte
// are refused, as is anything else unusable: libcurl would skip such a
// proxy and go direct. Messages name the variable and show the value with
// its credentials cut out, saying only that some were given.
std::expected<Proxy, utils::ErrorValue> ParseProxy(std::string_view name,
                                                   std::string_view value);

// The proxy for a request of `url` (an absolute http or https URL).
//  - http targets use HTTP_PROXY, or http_proxy when that is unset or empty;
//    https targets HTTPS_PROXY / https_proxy alike; other schemes none.
//  - NO_PROXY (or no_proxy) lists targets reached directly: "*" for all, or
//    comma-separated entries, each a host name (matching itself and its
//    subdomains; a leading "." or "*." changes nothing), an IP literal
//    ("[v6]" or bare) or a CIDR range, a name or literal optionally with
//    ":port". Case and surrounding blanks do not count; unusable entries are
//    skipped. localhost and loopback addresses get no treatment of their own.
//  - The value is read by ParseProxy.
// Gives the proxy, or one with an empty URL for a direct connection. Fails
// when `url` cannot be parsed, when the proxy value cannot be used, and when
// a non-empty REQUEST_METHOD says the process is a CGI program and an http
// target would go through a proxy: that variable could have come from a
// client's "Proxy:" header (httpoxy).
// Pure: `env` is its only view of the environment.
std::expected<Proxy, utils::ErrorValue> ChooseProxy(std::string_view url,
                                                    const EnvLookup& env);

}  // namespace tarn

#endif  // TARN_TARN_COMMON_PROXY_H_
