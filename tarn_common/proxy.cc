#include "tarn_common/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "utils/base/error_value.h"
#include "utils/base/scoped.h"
#include "utils/base/strings.h"

namespace tarn {
namespace {

using Url = utils::CHandle<CURLU, curl_url_cleanup>;

struct Target {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // decimal, the scheme's default when not given
};

// One part of a parsed URL; nullopt when the URL has none.
std::expected<std::optional<std::string>, CURLUcode> UrlPart(CURLU* url,
                                                             CURLUPart which,
                                                             unsigned flags) {
  char* value = nullptr;
  switch (CURLUcode code = curl_url_get(url, which, &value, flags)) {
    case CURLUE_OK:
      break;
    case CURLUE_NO_USER:
    case CURLUE_NO_PASSWORD:
    case CURLUE_NO_OPTIONS:
    case CURLUE_NO_HOST:
    case CURLUE_NO_PORT:
    case CURLUE_NO_QUERY:
    case CURLUE_NO_FRAGMENT:
    case CURLUE_NO_ZONEID:
      return std::nullopt;
    default:
      return std::unexpected(code);
  }
  std::string copy(value);
  curl_free(value);
  return copy;
}

// %XX undone; a "%" without two hex digits stays as it is, as in libcurl.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int high = 0;
    int low = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        (high = utils::HexValue(text[i + 1])) >= 0 &&
        (low = utils::HexValue(text[i + 2])) >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool HoldsControlByte(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// libcurl's own parser, so that the host judged here is the host that
// libcurl then connects to.
std::expected<Target, utils::ErrorValue> ParseTarget(std::string_view url) {
  auto fail = [&](CURLUcode code) {
    return std::unexpected(utils::ErrorValue{"parse " +
                                             utils::QuoteForMessage(url) +
                                             ": " + curl_url_strerror(code)});
  };
  Url handle(curl_url());
  if (!handle) return fail(CURLUE_OUT_OF_MEMORY);
  if (CURLUcode code =
          curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(),
                       CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    return fail(code);
  }
  auto part = [&](CURLUPart which,
                  unsigned flags) -> std::expected<std::string, CURLUcode> {
    TARN_ASSIGN_OR_RETURN(auto value, UrlPart(handle.get(), which, flags));
    if (!value) return std::unexpected(CURLUE_NO_HOST);
    return std::move(*value);
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  if (!scheme) return fail(scheme.error());
  auto host = part(CURLUPART_HOST, 0);
  if (!host) return fail(host.error());
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) return fail(port.error());
  std::string bare = utils::AsciiLower(*host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  return Target{utils::AsciiLower(*scheme), bare, *port};
}

// Addresses are compared as 16 bytes, IPv4 in its IPv4-mapped form.
using Address = std::array<uint8_t, 16>;

std::optional<Address> ParseAddress(const std::string& text) {
  Address address{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    address[10] = address[11] = 0xff;
    std::memcpy(address.data() + 12, &v4, 4);
    return address;
  }
  if (inet_pton(AF_INET6, text.c_str(), address.data()) == 1) return address;
  return std::nullopt;
}

bool IsIpv4(const std::string& text) {
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

bool SamePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    auto mask = static_cast<uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry (already lower case and trimmed) against the target.
bool Bypasses(std::string_view entry, const Target& target,
              const std::optional<Address>& target_address) {
  // CIDR range.
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::string network(entry.substr(0, slash));
    std::string_view length = entry.substr(slash + 1);
    int bits = -1;
    auto [end, ec] =
        std::from_chars(length.data(), length.data() + length.size(), bits);
    auto base = ParseAddress(network);
    if (ec != std::errc() || end != length.data() + length.size() || !base ||
        !target_address) {
      return false;
    }
    if (IsIpv4(network)) bits += 96;
    if (bits < 0 || bits > 128) return false;
    return SamePrefix(*base, *target_address, bits);
  }
  // Split off an optional ":port": "[v6]:port", "name:port", "v4:port"; a
  // bare IPv6 literal has more than one colon and no port.
  std::string host(entry);
  std::string port;
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      port = rest.substr(1);
    }
  } else if (std::ranges::count(entry, ':') == 1) {
    size_t colon = entry.find(':');
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  if (!port.empty() && port != target.port) return false;
  if (auto address = ParseAddress(host)) {
    return target_address && *address == *target_address;
  }
  if (host.starts_with("*.")) host.erase(0, 2);
  if (host.starts_with('.')) host.erase(0, 1);
  if (host.empty() || target_address) return false;
  return target.host == host ||
         (target.host.size() > host.size() && target.host.ends_with(host) &&
          target.host[target.host.size() - host.size() - 1] == '.');
}

bool NoProxyBypasses(std::string_view list, const Target& target) {
  std::optional<Address> target_address = ParseAddress(target.host);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry =
        utils::AsciiLower(utils::Trim(list.substr(0, comma), " \t"));
    list = comma == std::string_view::npos ? std::string_view()
                                           : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (Bypasses(entry, target, target_address)) return true;
  }
  return false;
}

// The first of `names` that is set and not empty.
struct Setting {
  std::string name;
  std::string value;
};
std::optional<Setting> FirstSet(const EnvLookup& env,
                                std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = env(name); value && !value->empty()) {
      return Setting{name, *value};
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Proxy, utils::ErrorValue> ParseProxy(std::string_view name,
                                                   std::string_view value) {
  // Shown without what stands before the last "@": a password may hold
  // anything, "/" and ":" included, when the value is malformed.
  const size_t at = value.rfind('@');
  const bool credentials = at != std::string_view::npos;
  std::string shown(value);
  if (credentials) {
    size_t separator = value.find("://");
    size_t keep = separator < at ? separator + 3 : 0;
    shown =
        std::string(value.substr(0, keep)) + std::string(value.substr(at + 1));
  }
  const std::string context = "proxy " + std::string(name) + " " +
                              utils::QuoteForMessage(shown) +
                              (credentials ? " (credentials were given)" : "");
  auto fail = [&](std::string_view reason) {
    return std::unexpected(utils::ContextError(context, reason));
  };

  std::string full(value);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  Url handle(curl_url());
  if (!handle) return fail(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  if (CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, full.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    return fail(curl_url_strerror(code));
  }
  std::optional<std::string> parts[9];
  const CURLUPart which[9] = {
      CURLUPART_SCHEME, CURLUPART_HOST,     CURLUPART_PORT,
      CURLUPART_USER,   CURLUPART_PASSWORD, CURLUPART_PATH,
      CURLUPART_QUERY,  CURLUPART_FRAGMENT, CURLUPART_ZONEID};
  for (size_t i = 0; i < std::size(which); ++i) {
    auto got = UrlPart(handle.get(), which[i], 0);
    if (!got) return fail(curl_url_strerror(got.error()));
    parts[i] = std::move(*got);
  }
  auto& [scheme, host, port, user, password, path, query, fragment, zone] =
      parts;
  const std::string lower_scheme = utils::AsciiLower(scheme.value_or(""));
  if (lower_scheme != "http" && lower_scheme != "https" &&
      lower_scheme != "socks4" && lower_scheme != "socks4a" &&
      lower_scheme != "socks5" && lower_scheme != "socks5h") {
    return fail("unsupported scheme " + utils::QuoteForMessage(lower_scheme));
  }
  if (!host || host->empty() || *host == "[]") return fail("no host");
  if (port && (*port == "0" || port->empty())) {
    return fail("port must be a number from 1 to 65535");
  }
  if ((path && !path->empty() && *path != "/") || query || fragment) {
    return fail("a proxy takes no path, query or fragment");
  }
  Proxy proxy;
  proxy.url = lower_scheme + "://";
  if (zone && host->ends_with(']')) {
    proxy.url += host->substr(0, host->size() - 1) + "%25" + *zone + "]";
  } else {
    proxy.url += *host;
  }
  if (port) proxy.url += ":" + *port;
  if (user || password) {
    proxy.user = PercentDecode(user.value_or(""));
    proxy.password = PercentDecode(password.value_or(""));
    if (HoldsControlByte(*proxy.user) || HoldsControlByte(*proxy.password)) {
      return fail("the credentials hold a control byte");
    }
  }
  return proxy;
}

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::expected<Proxy, utils::ErrorValue> ChooseProxy(std::string_view url,
                                                    const EnvLookup& env) {
  TARN_ASSIGN_OR_RETURN(const Target target, ParseTarget(url));
  std::optional<Setting> proxy;
  if (target.scheme == "http") {
    proxy = FirstSet(env, {"HTTP_PROXY", "http_proxy"});
  } else if (target.scheme == "https") {
    proxy = FirstSet(env, {"HTTPS_PROXY", "https_proxy"});
  }
  if (!proxy) return Proxy{};
  if (auto no_proxy = FirstSet(env, {"NO_PROXY", "no_proxy"});
      no_proxy && NoProxyBypasses(no_proxy->value, target)) {
    return Proxy{};
  }
  if (target.scheme == "http" && FirstSet(env, {"REQUEST_METHOD"})) {
    return std::unexpected(
        utils::ErrorValue{"refusing to use " + proxy->name +
                          " in a CGI environment (REQUEST_METHOD is set)"});
  }
  return ParseProxy(proxy->name, proxy->value);
}

}  // namespace tarn
