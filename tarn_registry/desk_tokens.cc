// The desk's tokens, which tarn_machine_registryd lets in, and the times
// from which its audit log is read. Revoking one is in desk_revoke.cc.

#include "tarn_licence/utc_time.h"
#include "tarn_registry/desk.h"

namespace tarn::registry {

utils::Result<AddedToken> AddToken(Store& store, std::string_view name,
                                   Scopes scopes, const Actor& actor,
                                   std::string_view now) {
  AddedToken added;
  TARN_ASSIGN_OR_RETURN(added.taken, store.FindTokenNamed(name));
  if (added.taken) return added;
  TARN_ASSIGN_OR_RETURN(added.secret, NewToken());
  TokenRow& row = added.row;
  row.name = std::string(name);
  row.digest = TokenDigest(added.secret);
  row.scopes = ScopesText(scopes);
  row.created_at = std::string(now);
  TARN_RETURN_IF_ERROR(store.InsertToken(row));
  TARN_RETURN_IF_ERROR(Audit(store, actor, "token-add", name, row.scopes));
  return added;
}

std::optional<std::string> AuditSince(std::string_view given) {
  std::string since(given);
  if (since.size() == 10) since += "T00:00:00Z";
  if (!licence::ParseTime(since)) return std::nullopt;
  return since;
}

}  // namespace tarn::registry
