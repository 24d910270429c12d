#ifndef TARN_TARN_MACHINE_REGISTRYD_REVOCATION_LIST_H_
#define TARN_TARN_MACHINE_REGISTRYD_REVOCATION_LIST_H_

// The signed list of revocations, signed once for each list: every
// request reads only the store's mark of the revoked licences (a count
// and a time), and the list is read and signed again only where that
// mark moved, whichever daemon sharing the store revoked, or once a
// licence listed has expired off it. Shared by every loop.

#include <mutex>
#include <optional>
#include <string>

#include "tarn_licence/signing.h"
#include "tarn_registry/desk.h"
#include "tarn_registry/store.h"
#include "utils/base/error_value.h"

namespace tarn::registryd {

class RevocationList {
 public:
  // The list as the store holds it at `now`, signed with `key` (always the
  // same key for one object), or its refusal.
  utils::Result<registry::SignedList> Current(registry::Store& store,
                                              const licence::PrivateKey& key,
                                              int64_t now);

 private:
  struct Signed {
    registry::RevokedMark mark;
    registry::SignedList list;
  };
  // The list signed for `mark`, if it is the one kept and still holds at
  // `now`.
  std::optional<registry::SignedList> Kept(const registry::RevokedMark& mark,
                                           int64_t now) const;

  mutable std::mutex mutex_;  // guards signed_
  std::optional<Signed> signed_;
  // Held while one loop signs, so that the others wait for its file
  // rather than sign the same list.
  std::mutex signing_;
};

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_REVOCATION_LIST_H_
