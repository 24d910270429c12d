#ifndef TARN_TARN_REGISTRY_BATCH_VIEW_H_
#define TARN_TARN_REGISTRY_BATCH_VIEW_H_

// A batch's view of a store's decision rows: the rows a batch of codes
// will look up, read at once (BatchRows::EachMachineFor), and kept up to
// date with the batch's own writes, which go on to the store. Inside the
// caller's transaction nothing else changes the store (writers exclude each
// other, a reader sees one snapshot), so the lookups answered from memory
// are those the store would give. A lookup by a key that was not loaded
// goes to the store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarn_registry/decision_rows.h"

namespace tarn::registry {

class BatchView final : public DecisionRows {
 public:
  explicit BatchView(BatchRows& base) : base_(base) {}

  // Reads what the keys find; inside the caller's transaction.
  Result<void> Load(const LookupKeys& keys);

  Result<std::optional<MachineRow>> FindLabel(std::string_view label) override;
  Result<std::vector<MachineRow>> FindSharing(
      const Identity& identity) override;
  Result<std::optional<ObservationRow>> LastObservation(
      int64_t machine_id) override;

  Result<int64_t> InsertMachine(const MachineRow& machine) override;
  Result<void> SetIdentity(int64_t machine_id,
                           const Identity& identity) override;
  Result<int64_t> InsertObservation(const ObservationRow& observation) override;
  Result<bool> ForgetLabel(std::string_view label) override;

 private:
  struct Machine {
    MachineRow row;
    std::optional<ObservationRow> last;
  };
  using Index = std::unordered_map<std::string, std::vector<int64_t>>;

  void Keep(MachineRow row, std::optional<ObservationRow> last);
  void IndexIdentity(int64_t id, const Identity& identity);
  void UnindexIdentity(int64_t id, const Identity& identity);

  BatchRows& base_;
  bool loaded_ = false;
  // The keys loaded, folded where the store folds them.
  std::unordered_set<std::string> labels_, products_, hardware_;
  std::unordered_map<int64_t, Machine> machines_;
  std::unordered_map<std::string, int64_t> by_label_;
  Index by_product_, by_hardware_;  // folded element -> machine ids
};

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_BATCH_VIEW_H_
