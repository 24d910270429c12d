#ifndef TARN_TARN_REGISTRY_LICENCE_ROWS_H_
#define TARN_TARN_REGISTRY_LICENCE_ROWS_H_

// The licences the desk issued. A store of a schema older than the one
// that keeps them reads as holding none. An id already taken, or a machine
// id of no machine, fails (maybe only later: store_rows.h, whose rules hold
// here too).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_registry/store_rows.h"

namespace tarn::registry {

// What tells one list of revocations from the next, read without the
// list: licences are never deleted nor their revocations undone, so the
// list changes exactly when the count of revoked licences does; the
// latest revocation's time tells a store put in another's place.
struct RevokedMark {
  int64_t count = 0;
  std::optional<std::string> latest;
  friend bool operator==(const RevokedMark&, const RevokedMark&) = default;
};

class LicenceRows {
 public:
  virtual ~LicenceRows() = default;

  virtual Result<void> InsertLicence(const LicenceRow& licence) = 0;
  virtual Result<std::optional<LicenceRow>> FindLicence(
      std::string_view licence_id) = 0;
  // Sets revoked_at to `at`; false, and nothing changed, when there is no
  // such licence or it is revoked already.
  virtual Result<bool> RevokeLicence(std::string_view licence_id,
                                     std::string_view at) = 0;
  // The machine's licences neither revoked nor expired at `now` (those not
  // yet valid among them), in the order of EachLicence.
  virtual Result<std::vector<LicenceRow>> LiveLicences(
      int64_t machine_id, std::string_view now) = 0;

  // The mark of the revoked licences now.
  virtual Result<RevokedMark> Revoked() = 0;

  // Walks, as those of store_walks.h: in the order they were issued
  // (issued_at, then licence_id), until the visitor returns false.
  virtual Result<void> EachLicence(
      const std::function<bool(const LicenceRow&)>& visit) = 0;
  virtual Result<void> EachLicenceOf(
      int64_t machine_id,
      const std::function<bool(const LicenceRow&)>& visit) = 0;
};

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_LICENCE_ROWS_H_
