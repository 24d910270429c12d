/*
 * Turns scope lists into bit sets and back, checks token names, makes tokens and their digests,
 * and writes audit rows. Only the digest of a new token is meant for the store, so a presented
 * token is hashed the same way before it is looked up or compared. Nothing here keeps state
 * between calls.
 */
#include "tarn_registry/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "tarn_registry/registry.h"
#include "utils/base/strings.h"

namespace tarn::registry {

Result<Scopes> ParseScopes(std::string_view text) {
  Scopes scopes = 0;
  size_t from = 0;
  // With <=, an empty last name is still looked up and refused: "check," has size 6 and comes
  // round again with from at 6. Empty text fails the same way.
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view name = text.substr(from, comma - from);
    Scopes bit = 0;
    for (size_t i = 0; i < kScopeNames.size(); ++i) {
      // The name's index gives its bit, so kScopeNames must keep the order of Scope: "enroll,read"
      // becomes 1 | 4 = 5.
      if (kScopeNames[i] == name) bit = static_cast<Scopes>(1u << i);
    }
    if (bit == 0) {
      return std::unexpected(utils::ErrorValue{
          "a scope is one of enroll, check, read and licence, not " +
          utils::QuoteForMessage(name)});
    }
    if (scopes & bit) {
      return std::unexpected(utils::ErrorValue{
          "the scope " + utils::QuoteForMessage(name) + " is given twice"});
    }
    scopes |= bit;
    from = comma + 1;
  }
  return scopes;
}

std::string ScopesText(Scopes scopes) {
  std::string text;
  // Bits beyond the named ones are skipped, and 0 gives "".
  for (size_t i = 0; i < kScopeNames.size(); ++i) {
    if ((scopes & (1u << i)) == 0) continue;
    if (!text.empty()) text += ',';
    text += kScopeNames[i];
  }
  return text;
}

std::optional<std::string> TokenNameProblem(std::string_view name) {
  if (name.empty() || name.size() > 64) {
    return "a token name is 1 to 64 characters";
  }
  for (char c : name) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                      c == '-';
    if (!fits)
      return "a token name holds only A-Z, a-z, 0-9, \".\", \"_\" and \"-\"";
  }
  return std::nullopt;
}

Result<std::string> NewToken() {
  unsigned char bits[32];
  if (RAND_bytes(bits, sizeof bits) != 1) {
    return std::unexpected(utils::ErrorValue{"no random bits for a token"});
  }
  std::string token = "tarn_";
  // Grown in place: a buffer left behind would hold part of the token.
  token.reserve(token.size() + 2 * sizeof bits);
  for (unsigned char b : bits) utils::AppendHex(token, b);
  // A plain memset of a dying buffer could be optimized away; this call is not.
  OPENSSL_cleanse(bits, sizeof bits);
  return token;
}

std::string TokenDigest(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 cannot fail on bytes in memory; an empty digest matches none.
  if (EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(),
                 nullptr) != 1) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

bool SameDigest(std::string_view a, std::string_view b) {
  // The sizes must match first, as CRYPTO_memcmp reads a.size() bytes from both. Refusing empty
  // input keeps two failed TokenDigest results from counting as equal.
  return a.size() == b.size() && !a.empty() &&
         CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<void> Audit(Store& store, const Actor& actor, std::string_view action,
                   std::string_view subject, std::string_view detail) {
  AuditRow row;
  row.at = UtcNow();
  row.action = std::string(action);
  row.subject = std::string(subject);
  row.detail = std::string(detail);
  row.token_name = actor.token_name;
  row.remote = actor.remote;
  row.request_id = actor.request_id;
  // The id is left unset, since the store numbers the rows. A failure goes back to the caller, who
  // holds the transaction.
  return store.InsertAudit(row);
}

}  // namespace tarn::registry
