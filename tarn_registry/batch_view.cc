/*
 * Answers a batch's lookups from rows read from the store in one pass, and hands the store
 * whatever those rows cannot settle. Load remembers which keys were asked for, so that a key
 * without a row counts as known to be absent. Rows live in one map by id, and the label, product
 * and hardware indexes hold only ids into it. Writes go to the store first and are mirrored here
 * once they succeed, so later lookups in the batch see them.
 */
#include "tarn_registry/batch_view.h"

#include <algorithm>
#include <utility>

#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

void Remove(std::vector<int64_t>& ids, int64_t id) {
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

// Kept in id order, as FindSharing reads them.
void Add(std::vector<int64_t>& ids, int64_t id) {
  // Nothing here looks for an id already present, so an id must be removed from a list before it
  // is added again.
  ids.insert(std::lower_bound(ids.begin(), ids.end(), id), id);
}

}  // namespace

Result<void> BatchView::Load(const LookupKeys& keys) {
  labels_.insert(keys.labels.begin(), keys.labels.end());
  for (const std::string& p : keys.product_ids) {
    products_.insert(utils::AsciiLower(p));
  }
  for (const std::string& h : keys.hardware_addresses) {
    hardware_.insert(utils::AsciiLower(h));
  }
  TARN_RETURN_IF_ERROR(base_.EachMachineFor(
      keys,
      [&](const MachineRow& row, const std::optional<ObservationRow>& last) {
        Keep(row, last);
        return true;
      }));
  // Set only once the whole walk has succeeded; after a failure the lookups keep going to the
  // store instead of trusting a partial set.
  loaded_ = true;
  return {};
}

void BatchView::Keep(MachineRow row, std::optional<ObservationRow> last) {
  const int64_t id = row.id;
  by_label_[row.label] = id;
  // Indexing has to come before the row is moved into machines_, as it reads the row's identity.
  IndexIdentity(id, row.identity);
  machines_[id] = Machine{std::move(row), std::move(last)};
}

void BatchView::IndexIdentity(int64_t id, const Identity& identity) {
  if (identity.product_id) {
    Add(by_product_[utils::AsciiLower(*identity.product_id)], id);
  }
  if (identity.hardware_address) {
    Add(by_hardware_[utils::AsciiLower(*identity.hardware_address)], id);
  }
}

void BatchView::UnindexIdentity(int64_t id, const Identity& identity) {
  if (identity.product_id) {
    Remove(by_product_[utils::AsciiLower(*identity.product_id)], id);
  }
  if (identity.hardware_address) {
    Remove(by_hardware_[utils::AsciiLower(*identity.hardware_address)], id);
  }
}

Result<std::optional<MachineRow>> BatchView::FindLabel(std::string_view label) {
  const std::string key(label);
  if (!loaded_ || !labels_.contains(key)) return base_.FindLabel(label);
  const auto at = by_label_.find(key);
  // The label was among the loaded keys, so its absence is a final answer and needs no store call.
  if (at == by_label_.end()) return std::nullopt;
  return machines_.at(at->second).row;
}

Result<std::vector<MachineRow>> BatchView::FindSharing(
    const Identity& identity) {
  std::optional<std::string> product, hardware;
  if (identity.product_id) product = utils::AsciiLower(*identity.product_id);
  if (identity.hardware_address) {
    hardware = utils::AsciiLower(*identity.hardware_address);
  }
  // One key that was not loaded sends the whole question to the store, since the index could hold
  // only some of its machines.
  if (!loaded_ || (product && !products_.contains(*product)) ||
      (hardware && !hardware_.contains(*hardware))) {
    return base_.FindSharing(identity);
  }
  std::vector<int64_t> ids;
  // As the store does: of an element a fleet shares, its holders up to the
  // first of a second identity.
  auto add = [&](const Index& index, const std::optional<std::string>& key) {
    if (!key) return;
    const auto at = index.find(*key);
    if (at == index.end()) return;
    const Identity* first = nullptr;
    for (const int64_t id : at->second) {
      // The id is added before the comparison, so the first holder that differs is included.
      // Holders 3, 5, 8, 9 with identities A, A, B, C give 3, 5, 8.
      ids.push_back(id);
      const Identity& held = machines_.at(id).row.identity;
      if (first == nullptr) {
        first = &held;
      } else if (!SameIdentity(*first, held)) {
        break;
      }
    }
  };
  add(by_product_, product);
  add(by_hardware_, hardware);
  // A machine found by both product and hardware is in the list twice, and unique drops only
  // neighbours, so the sort must come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<MachineRow> rows;
  rows.reserve(ids.size());
  for (int64_t id : ids) rows.push_back(machines_.at(id).row);
  return rows;
}

Result<std::optional<ObservationRow>> BatchView::LastObservation(
    int64_t machine_id) {
  const auto at = machines_.find(machine_id);
  if (!loaded_ || at == machines_.end()) {
    return base_.LastObservation(machine_id);
  }
  return at->second.last;
}

Result<int64_t> BatchView::InsertMachine(const MachineRow& machine) {
  TARN_ASSIGN_OR_RETURN(const int64_t id, base_.InsertMachine(machine));
  MachineRow row = machine;
  row.id = id;
  Keep(std::move(row), std::nullopt);
  return id;
}

Result<void> BatchView::SetIdentity(int64_t machine_id,
                                    const Identity& identity) {
  TARN_RETURN_IF_ERROR(base_.SetIdentity(machine_id, identity));
  const auto at = machines_.find(machine_id);
  if (at != machines_.end()) {
    // The old identity must be unindexed before it is overwritten, or the id would stay listed
    // under its former keys.
    UnindexIdentity(machine_id, at->second.row.identity);
    at->second.row.identity = identity;
    IndexIdentity(machine_id, identity);
  }
  return {};
}

Result<int64_t> BatchView::InsertObservation(const ObservationRow& o) {
  TARN_ASSIGN_OR_RETURN(const int64_t id, base_.InsertObservation(o));
  const auto at = machines_.find(o.machine_id);
  if (at != machines_.end()) {
    at->second.last = o;
    // The caller's row does not carry the id the store has just assigned, so it is filled in on
    // the copy.
    at->second.last->id = id;
  }
  return id;
}

Result<bool> BatchView::ForgetLabel(std::string_view label) {
  // Rare in a batch: from here on every lookup goes to the store.
  loaded_ = false;
  return base_.ForgetLabel(label);
}

}  // namespace tarn::registry
