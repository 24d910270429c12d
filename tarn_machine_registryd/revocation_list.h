#ifndef TARN_TARN_MACHINE_REGISTRYD_REVOCATION_LIST_H_
#define TARN_TARN_MACHINE_REGISTRYD_REVOCATION_LIST_H_

// The signed list of revocations, signed once for each list: every
// request reads only the store's mark of the revoked licences (a count
// and a time), and the list is read and signed again only where that
// mark moved, whichever daemon sharing the store revoked. Shared by every
// loop.

#include <mutex>
#include <optional>
#include <string>

#include "tarn_licence/signing.h"
#include "tarn_registry/store.h"
#include "utils/base/error_value.h"

namespace tarn::registryd {

class RevocationList {
 public:
  // The list as the store holds it now, signed with `key` (always the
  // same key for one object).
  utils::Result<std::string> Current(registry::Store& store,
                                     const licence::PrivateKey& key);

 private:
  struct Signed {
    registry::RevokedMark mark;
    std::string file;
  };
  // The file signed for `mark`, if it is the one kept.
  std::optional<std::string> Kept(const registry::RevokedMark& mark) const;

  mutable std::mutex mutex_;  // guards signed_
  std::optional<Signed> signed_;
  // Held while one loop signs, so that the others wait for its file
  // rather than sign the same list.
  std::mutex signing_;
};

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_REVOCATION_LIST_H_
