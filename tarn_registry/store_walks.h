#ifndef TARN_TARN_REGISTRY_STORE_WALKS_H_
#define TARN_TARN_REGISTRY_STORE_WALKS_H_

// Whole tables read a row at a time, for listings, exports and duplicates.
// The walks visit rows in id order until the visitor returns false; a
// failure midway comes after the rows visited so far. A visitor may call
// the store's lookups, not another walk. The rules of every part of a store
// hold here too (store_rows.h).

#include <cstdint>
#include <functional>
#include <optional>

#include "tarn_registry/decision.h"
#include "tarn_registry/store_rows.h"

namespace tarn::registry {

class Walks {
 public:
  virtual ~Walks() = default;

  virtual Result<void> EachMachine(
      const std::function<bool(const MachineRow&)>& visit) = 0;
  // Each machine with its latest observation (none when it has none yet),
  // in one walk.
  virtual Result<void> EachMachineWithLast(
      const std::function<bool(
          const MachineRow&, const std::optional<ObservationRow>&)>& visit) = 0;
  virtual Result<void> EachObservation(
      const std::function<bool(const ObservationRow&)>& visit) = 0;
  virtual Result<void> EachObservationOf(
      int64_t machine_id,
      const std::function<bool(const ObservationRow&)>& visit) = 0;
  // In id order, every machine whose product identifier or hardware
  // address, ignoring ASCII case, some other machine has too (and maybe a
  // few more, which GroupSharing leaves out): duplicates' candidates in one
  // walk.
  virtual Result<void> EachSharingMachine(
      const std::function<bool(const MachineRow&)>& visit) = 0;
  // The machine of that id, or none: a lookup beside the walks.
  virtual Result<std::optional<MachineRow>> FindMachine(int64_t id) = 0;
};

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_STORE_WALKS_H_
