#ifndef TARN_TARN_LICENCE_PAYLOAD_H_
#define TARN_TARN_LICENCE_PAYLOAD_H_

// What a licence and a revocation list say, and the one byte form each is
// signed in: a JSON object in UTF-8 with no spaces, its members in a fixed
// order. Parsing takes that form only, so a payload has one reading and the
// bytes signed are the bytes meant. Pure, but for the SHA-256 of
// IdentityDigest.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/base/error_value.h"

namespace tarn::licence {

inline constexpr int kFormat = 1;
// Longest texts, in bytes; a label as long as the registry allows.
inline constexpr size_t kMaxProduct = 100;
inline constexpr size_t kMaxLabel = 200;
inline constexpr size_t kMaxFeatureName = 100;
inline constexpr size_t kMaxFeatureValue = 1000;

enum class MatchPolicy {
  kAny,  // one bound element equal to the host's is enough
  kAll,  // every bound element must equal the host's
};

// The machine a licence is bound to, as digests (IdentityDigest) of the
// elements of its machine code that identify it; an element that does not
// is absent. At least one is present.
struct BoundIdentity {
  std::optional<std::string> product_id;
  std::optional<std::string> hardware_address;

  friend bool operator==(const BoundIdentity&, const BoundIdentity&) = default;
};

// Times are seconds since 1970-01-01T00:00:00Z, written as
// "YYYY-MM-DDTHH:MM:SSZ" in the years 1970 to 9999.
struct Licence {
  std::string licence_id;  // 32 lowercase hex digits
  std::string key_id;      // KeyId (signing.h) of the key that signs it
  std::string product;     // 1 to kMaxProduct bytes of printable UTF-8
  std::string label;       // 1 to kMaxLabel bytes of UTF-8, any characters
  int64_t issued_at = 0;
  int64_t not_before = 0;
  std::optional<int64_t> expires_at;  // after not_before; nullopt: perpetual
  MatchPolicy match = MatchPolicy::kAny;
  BoundIdentity identity;
  // Name (1 to kMaxFeatureName bytes of printable UTF-8) to value (up to
  // kMaxFeatureValue bytes of printable UTF-8), in byte order of the names.
  std::map<std::string, std::string> features;

  friend bool operator==(const Licence&, const Licence&) = default;
};

struct Revocations {
  std::string key_id;
  int64_t issued_at = 0;
  // Licence ids, sorted and each once; at most kMaxRevoked (limits.h).
  std::vector<std::string> revoked;

  friend bool operator==(const Revocations&, const Revocations&) = default;
};

// Whether `licence` meets every rule above; the error names the member:
// "member \"product\": longer than 100 bytes".
std::expected<void, utils::ErrorValue> CheckLicence(const Licence& licence);
std::expected<void, utils::ErrorValue> CheckRevocations(
    const Revocations& revocations);

// The canonical payload of a licence that CheckLicence accepts:
// {"format":1,"licence_id":…,"key_id":…,"product":…,"label":…,
// "issued_at":…,"not_before":…,"expires_at":…|null,"match":"any"|"all",
// "identity":{"product_id":…,"hardware_address":…},"features":{…}}.
// Strings are escaped as utils::AppendJsonString does for UTF-8.
std::string WriteLicencePayload(const Licence& licence);
// The "features" member's value as WriteLicencePayload writes it: {} or
// {"name":"value",...}, the names in byte order.
std::string WriteFeatures(const std::map<std::string, std::string>& features);
// {"format":1,"key_id":…,"issued_at":…,"revoked":[…]}.
std::string WriteRevocationsPayload(const Revocations& revocations);

// The reverse, for exactly the bytes the writers give: any other member,
// order, spacing, escape or number form, any duplicate, a bad time or a
// value CheckLicence refuses is an error of kind kCorrupt, "payload: ..."
// naming the member or byte offset, never showing the payload's bytes
// unquoted. Texts come back decoded and as they were (a label may hold
// ESC: show it with utils::QuoteForMessage).
std::expected<Licence, utils::ErrorValue> ParseLicencePayload(
    std::string_view payload);
std::expected<Revocations, utils::ErrorValue> ParseRevocationsPayload(
    std::string_view payload);

// The lowercase hex SHA-256 of `licence_id`, a line feed and `element`, the
// element's bytes as the machine code carried them.
std::string IdentityDigest(std::string_view licence_id,
                           std::string_view element);

// Whether `text` is exactly `digits` lowercase hex digits.
bool IsLowerHex(std::string_view text, size_t digits);

}  // namespace tarn::licence

#endif  // TARN_TARN_LICENCE_PAYLOAD_H_
