#ifndef TARN_TARN_MACHINE_REGISTRYD_ROUTES_H_
#define TARN_TARN_MACHINE_REGISTRYD_ROUTES_H_

// Which route a request's method and path name, and what its body asks:
// pure functions over the request's text, so that every refusal is decided
// before a store or a key is touched.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarn_registry/tokens.h"

namespace tarn::registryd {

enum class RouteId {
  kEnroll,
  kCheck,
  kMachine,
  kHistory,
  kDuplicates,
  kIssueLicence,
  kLicence,
  kRevokeLicence,
  kRevocations,
  kHealth,
  kMetrics,
};

struct Route {
  RouteId id;
  std::string_view pattern;  // "/v1/machines/{label}": logs and metrics
  registry::Scopes scope;    // 0: no token needed
  std::string param;         // {label} or {id}, percent-decoded
};

// A refusal made before the store is asked: the HTTP status, the error's
// code and message, and for 405 the methods allowed.
struct Refusal {
  int status;
  std::string code;
  std::string message;
  std::string allow;
};

// The route of `method` and the raw `path`; 404 for no route, 405 for a
// route of another method, 400 for a path segment badly percent-encoded.
std::variant<Route, Refusal> MatchRoute(std::string_view method,
                                        std::string_view path);

// "%41" decoded; none for "%" not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

// The most codes a request may carry.
inline constexpr size_t kMaxCodes = 1000;
// Deeper JSON than this is refused unread.
inline constexpr int kMaxJsonDepth = 16;

// One code of an enroll or check request.
struct CodeEntry {
  std::string label;  // enroll
  std::string code;
  bool replace = false;
  bool allow_duplicate = false;
  size_t line = 0;  // text bodies: the line it was on (1-based)
  // Text bodies: a line refused before any code was opened, with why.
  std::optional<std::string> refused;
  std::string text;  // that line, as sent
};

// The codes of a body: JSON ({"label":…,"code":…,"replace":…,
// "allow_duplicate":…}, or {"entries":[…]} of those; for check
// {"code":…} or {"codes":[…]}), or text/plain lines as
// tarn_machine_registry reads them (LABEL CODE for enroll). Refusals: 415
// for another Content-Type, 400 for a body that is not what it says (the
// message names where), 413 for more than kMaxCodes codes.
std::variant<std::vector<CodeEntry>, Refusal> ParseCodes(
    std::optional<std::string_view> content_type, std::string_view body,
    bool enroll);

// What POST /v1/licences asks, as the tool's options would give it.
struct LicenceAsk {
  std::string label;
  std::string product;
  std::optional<std::string> days, expires, not_before;
  bool perpetual = false;
  std::vector<std::string> features;  // NAME=VALUE
  std::optional<std::string> match;   // "any" or "all"
  bool allow_duplicate = false;
};
std::variant<LicenceAsk, Refusal> ParseLicenceAsk(
    std::optional<std::string_view> content_type, std::string_view body);

// The client's address: the peer's, or where the peer is one of `trusted`
// (a proxy in front), the last address of the last of the request's
// X-Forwarded-For lines `forwarded_for` (the one that proxy added; those
// before it came from the client and may be made up). Where that is no
// IPv4 or IPv6 address, the peer's.
std::string ClientAddress(std::string_view peer,
                          const std::vector<std::string_view>& forwarded_for,
                          const std::vector<std::string>& trusted);

// Whether `body` nests arrays and objects deeper than `limit`, looked at
// without parsing it (strings skipped).
bool NestsDeeperThan(std::string_view body, int limit);

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_ROUTES_H_
