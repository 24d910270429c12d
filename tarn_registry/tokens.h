#ifndef TARN_TARN_REGISTRY_TOKENS_H_
#define TARN_TARN_REGISTRY_TOKENS_H_

// The service's bearer tokens and its audit log, as the desk's tools and
// the daemon share them. A token is shown once, when made; the store keeps
// its SHA-256 only, so that a copy of the store lets no one in.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_registry/store.h"

namespace tarn::registry {

// What a token may do, one bit each.
enum Scope : uint8_t {
  kScopeEnroll = 1,
  kScopeCheck = 2,
  kScopeRead = 4,
  kScopeLicence = 8,
};
inline constexpr std::array<std::string_view, 4> kScopeNames = {
    "enroll", "check", "read", "licence"};
using Scopes = uint8_t;

// "enroll,check": each name once, at least one. The message names what is
// wrong.
Result<Scopes> ParseScopes(std::string_view text);
// The names of `scopes` in the order of kScopeNames, ","-joined.
std::string ScopesText(Scopes scopes);

// Why `name` cannot name a token (1 to 64 of A-Z a-z 0-9 . _ -), or none.
std::optional<std::string> TokenNameProblem(std::string_view name);

// A new token: "tarn_" and 64 lowercase hex digits of 256 random bits.
Result<std::string> NewToken();
// The SHA-256 of `token`, as the store keeps it (32 bytes).
std::string TokenDigest(std::string_view token);
// Whether two digests are equal, in time that does not depend on where
// they differ.
bool SameDigest(std::string_view a, std::string_view b);

// Who made a write, for the audit log.
struct Actor {
  std::string token_name = "-";
  std::string remote = "local";
  std::string request_id = "-";
};
// Appends a row for the write to the audit log, in the write's
// transaction, stamped now.
Result<void> Audit(Store& store, const Actor& actor, std::string_view action,
                   std::string_view subject, std::string_view detail = "");

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_TOKENS_H_
