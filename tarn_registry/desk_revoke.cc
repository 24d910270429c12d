// Revoking a licence or a token: once, with its audit row; asked again,
// what was revoked stays as it was.

#include <utility>

#include "tarn_registry/desk.h"

namespace tarn::registry {
namespace {

// `found`: the row read, if any; `revoke` marks it revoked at `now` and
// writes its audit row.
template <typename Row, typename Revoke>
utils::Result<Revocation> RevokeOnce(const std::optional<Row>& found,
                                     std::string_view now, Revoke revoke) {
  if (!found) return Revocation{};
  if (found->revoked_at) {
    return Revocation{RevokeOutcome::kAlreadyRevoked, *found->revoked_at};
  }
  TARN_RETURN_IF_ERROR(revoke());
  return Revocation{RevokeOutcome::kRevoked, std::string(now)};
}

}  // namespace

utils::Result<Revocation> RevokeLicence(Store& store,
                                        std::string_view licence_id,
                                        const Actor& actor,
                                        std::string_view now) {
  TARN_ASSIGN_OR_RETURN(const auto found, store.FindLicence(licence_id));
  return RevokeOnce(found, now, [&]() -> utils::Result<void> {
    TARN_RETURN_IF_ERROR(store.RevokeLicence(licence_id, now));
    return Audit(store, actor, "licence-revoke", licence_id);
  });
}

utils::Result<Revocation> RevokeToken(Store& store, std::string_view name,
                                      const Actor& actor,
                                      std::string_view now) {
  TARN_ASSIGN_OR_RETURN(const auto found, store.FindTokenNamed(name));
  return RevokeOnce(found, now, [&]() -> utils::Result<void> {
    TARN_RETURN_IF_ERROR(store.RevokeToken(name, now));
    return Audit(store, actor, "token-revoke", name);
  });
}

}  // namespace tarn::registry
