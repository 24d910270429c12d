#ifndef TARN_TARN_REGISTRY_BATCH_VIEW_H_
#define TARN_TARN_REGISTRY_BATCH_VIEW_H_

// A batch's view of a store: the rows a batch of codes will look up, read
// at once (Store::EachMachineFor), and kept up to date with the batch's own
// writes, which go on to the store. Inside the caller's transaction nothing
// else changes the store (writers exclude each other, a reader sees one
// snapshot), so the lookups answered from memory are those the store would
// give. A lookup by a key that was not loaded goes to the store.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarn_registry/store.h"

namespace tarn::registry {

class BatchView final : public Store {
 public:
  explicit BatchView(Store& base) : base_(base) {}

  // Reads what the keys find; inside the caller's transaction.
  Result<void> Load(const LookupKeys& keys);

  Result<void> BeginWrite() override { return base_.BeginWrite(); }
  Result<void> BeginRead() override { return base_.BeginRead(); }
  Result<void> BeginReadOnce() override { return base_.BeginReadOnce(); }
  Result<void> Commit() override { return base_.Commit(); }
  void Rollback() override { base_.Rollback(); }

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

  Result<void> EachMachine(
      const std::function<bool(const MachineRow&)>& visit) override {
    return base_.EachMachine(visit);
  }
  Result<void> EachMachineWithLast(
      const std::function<bool(const MachineRow&,
                               const std::optional<ObservationRow>&)>& visit)
      override {
    return base_.EachMachineWithLast(visit);
  }
  Result<void> EachObservation(
      const std::function<bool(const ObservationRow&)>& visit) override {
    return base_.EachObservation(visit);
  }
  Result<void> EachObservationOf(
      int64_t machine_id,
      const std::function<bool(const ObservationRow&)>& visit) override {
    return base_.EachObservationOf(machine_id, visit);
  }
  Result<void> EachSharingMachine(
      const std::function<bool(const MachineRow&)>& visit) override {
    return base_.EachSharingMachine(visit);
  }
  Result<std::optional<MachineRow>> FindMachine(int64_t id) override {
    return base_.FindMachine(id);
  }
  Result<void> EachMachineFor(
      const LookupKeys& keys,
      const std::function<bool(const MachineRow&,
                               const std::optional<ObservationRow>&)>& visit)
      override {
    return base_.EachMachineFor(keys, visit);
  }
  // Licences are no part of a batch of codes: the store's own.
  Result<void> InsertLicence(const LicenceRow& licence) override {
    return base_.InsertLicence(licence);
  }
  Result<std::optional<LicenceRow>> FindLicence(
      std::string_view licence_id) override {
    return base_.FindLicence(licence_id);
  }
  Result<bool> RevokeLicence(std::string_view licence_id,
                             std::string_view at) override {
    return base_.RevokeLicence(licence_id, at);
  }
  Result<std::vector<LicenceRow>> LiveLicences(int64_t machine_id,
                                               std::string_view now) override {
    return base_.LiveLicences(machine_id, now);
  }
  Result<void> EachLicence(
      const std::function<bool(const LicenceRow&)>& visit) override {
    return base_.EachLicence(visit);
  }
  Result<void> EachLicenceOf(
      int64_t machine_id,
      const std::function<bool(const LicenceRow&)>& visit) override {
    return base_.EachLicenceOf(machine_id, visit);
  }
  // Nor are the service's rows.
  Result<void> InsertToken(const TokenRow& token) override {
    return base_.InsertToken(token);
  }
  Result<std::optional<TokenRow>> FindToken(std::string_view digest) override {
    return base_.FindToken(digest);
  }
  Result<std::optional<TokenRow>> FindTokenNamed(
      std::string_view name) override {
    return base_.FindTokenNamed(name);
  }
  Result<bool> RevokeToken(std::string_view name,
                           std::string_view at) override {
    return base_.RevokeToken(name, at);
  }
  Result<void> EachToken(
      const std::function<bool(const TokenRow&)>& visit) override {
    return base_.EachToken(visit);
  }
  Result<void> InsertAudit(const AuditRow& row) override {
    return base_.InsertAudit(row);
  }
  Result<void> EachAuditSince(
      std::string_view since,
      const std::function<bool(const AuditRow&)>& visit) override {
    return base_.EachAuditSince(since, visit);
  }
  Result<std::optional<IdempotentRow>> FindIdempotent(
      std::string_view token_name, std::string_view key) override {
    return base_.FindIdempotent(token_name, key);
  }
  Result<void> PutIdempotent(const IdempotentRow& row) override {
    return base_.PutIdempotent(row);
  }
  Result<void> PruneIdempotent(std::string_view before) override {
    return base_.PruneIdempotent(before);
  }
  bool FetchesInBulk() const override { return base_.FetchesInBulk(); }
  Result<bool> Empty() override { return base_.Empty(); }
  Result<void> BeginLoad() override { return base_.BeginLoad(); }
  Result<void> EndLoad() override { return base_.EndLoad(); }
  Result<void> Analyze() override { return base_.Analyze(); }

 private:
  struct Machine {
    MachineRow row;
    std::optional<ObservationRow> last;
  };
  using Index = std::unordered_map<std::string, std::vector<int64_t>>;

  void Keep(MachineRow row, std::optional<ObservationRow> last);
  void IndexIdentity(int64_t id, const Identity& identity);
  void UnindexIdentity(int64_t id, const Identity& identity);

  Store& base_;
  bool loaded_ = false;
  // The keys loaded, folded where the store folds them.
  std::unordered_set<std::string> labels_, products_, hardware_;
  std::unordered_map<int64_t, Machine> machines_;
  std::unordered_map<std::string, int64_t> by_label_;
  Index by_product_, by_hardware_;  // folded element -> machine ids
};

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_BATCH_VIEW_H_
