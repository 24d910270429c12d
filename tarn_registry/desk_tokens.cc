// The desk's tokens, which tarn_machine_registryd lets in, and the times
// from which its audit log is read. Revoking one is in desk_revoke.cc.

#include <openssl/crypto.h>

#include "tarn_licence/utc_time.h"
#include "tarn_registry/desk.h"

namespace tarn::registry {
namespace {

// Wipes a secret on every way out of a scope but the one that hands it on.
class WipeUnlessKept {
 public:
  explicit WipeUnlessKept(std::string& secret) : secret_(&secret) {}
  ~WipeUnlessKept() {
    if (secret_) OPENSSL_cleanse(secret_->data(), secret_->size());
  }
  WipeUnlessKept(const WipeUnlessKept&) = delete;
  WipeUnlessKept& operator=(const WipeUnlessKept&) = delete;

  void Keep() { secret_ = nullptr; }

 private:
  std::string* secret_;
};

}  // namespace

utils::Result<AddedToken> AddToken(Store& store, std::string_view name,
                                   Scopes scopes, const Actor& actor,
                                   std::string_view now) {
  AddedToken added;
  TARN_ASSIGN_OR_RETURN(added.taken, store.FindTokenNamed(name));
  if (added.taken) return added;
  TARN_ASSIGN_OR_RETURN(added.secret, NewToken());
  // Not written, the token is no one's: it goes.
  WipeUnlessKept wipe(added.secret);
  TokenRow& row = added.row;
  row.name = std::string(name);
  row.digest = TokenDigest(added.secret);
  row.scopes = ScopesText(scopes);
  row.created_at = std::string(now);
  TARN_RETURN_IF_ERROR(store.InsertToken(row));
  TARN_RETURN_IF_ERROR(Audit(store, actor, "token-add", name, row.scopes));
  wipe.Keep();
  return added;
}

std::optional<std::string> AuditSince(std::string_view given) {
  std::string since(given);
  if (since.size() == 10) since += "T00:00:00Z";
  if (!licence::ParseTime(since)) return std::nullopt;
  return since;
}

}  // namespace tarn::registry
