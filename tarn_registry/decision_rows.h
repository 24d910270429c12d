#ifndef TARN_TARN_REGISTRY_DECISION_ROWS_H_
#define TARN_TARN_REGISTRY_DECISION_ROWS_H_

// The rows the registry's decision reads and writes (registry.h): machines
// by label and by shared element, their latest observations, and the writes
// of what it decided. The rules of every part of a store hold here too
// (store_rows.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "tarn_registry/decision.h"
#include "tarn_registry/store_rows.h"

namespace tarn::registry {

class DecisionRows {
 public:
  virtual ~DecisionRows() = default;

  // The machine under `label`, or none.
  virtual Result<std::optional<MachineRow>> FindLabel(
      std::string_view label) = 0;
  // Every machine with an identifying element equal to one of `identity`
  // ignoring ASCII case, by id; none for an identity of no element. Of an
  // element that machines of two different identities hold, the holders
  // may end at the first of the second identity, by id: the decision reads
  // no more of them (decision.h), and a fleet of thousands costs two.
  virtual Result<std::vector<MachineRow>> FindSharing(
      const Identity& identity) = 0;
  // The machine's latest observation, or none.
  virtual Result<std::optional<ObservationRow>> LastObservation(
      int64_t machine_id) = 0;

  // Inserts `machine`; an id of 0 gets the next free one. Returns the id.
  // A label already taken fails (maybe only at the next read or commit).
  virtual Result<int64_t> InsertMachine(const MachineRow& machine) = 0;
  virtual Result<void> SetIdentity(int64_t machine_id,
                                   const Identity& identity) = 0;
  // Inserts `observation`; an id of 0 gets the next free one. Returns the
  // id. A machine id of no machine fails (maybe only later, as above).
  virtual Result<int64_t> InsertObservation(
      const ObservationRow& observation) = 0;
  // Removes the machine and its observations; false when there is none.
  // Its licences stay, no longer tied to a machine (machine_id none), so
  // that their revocations can still be listed.
  virtual Result<bool> ForgetLabel(std::string_view label) = 0;
};

// The decision's rows with what a batch of them looks up read at once
// (BatchView, batch_view.h).
class BatchRows : public DecisionRows {
 public:
  // In id order, every machine under one of `keys.labels` or with a
  // product identifier or hardware address equal, ignoring ASCII case, to
  // one of those of `keys`, each with its latest observation: all that
  // FindLabel, FindSharing and LastObservation would answer for those keys,
  // at once; visited until the visitor returns false. A visitor may call
  // the lookups, not a walk (store_walks.h).
  virtual Result<void> EachMachineFor(
      const LookupKeys& keys,
      const std::function<bool(
          const MachineRow&, const std::optional<ObservationRow>&)>& visit) = 0;
  // Whether one EachMachineFor costs less than the lookups it stands for,
  // made one at a time: where each is a round trip to a server.
  virtual bool FetchesInBulk() const = 0;
};

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_DECISION_ROWS_H_
