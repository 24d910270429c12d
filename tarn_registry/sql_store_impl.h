#ifndef TARN_TARN_REGISTRY_SQL_STORE_IMPL_H_
#define TARN_TARN_REGISTRY_SQL_STORE_IMPL_H_

// The SQL store's class, for the files that write its parts: sql_store.cc
// (opening, the schema, transactions and loading), sql_store_machines.cc
// (the decision's rows and the walks), sql_store_licences.cc and
// sql_store_service.cc. Only OpenSqlStore (sql_store.h) makes one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tarn_registry/sql_connection.h"
#include "tarn_registry/sql_statements.h"
#include "tarn_registry/sql_store.h"
#include "tarn_registry/store.h"

namespace tarn::registry {

class SqlStore final : public Store {
 public:
  SqlStore(std::unique_ptr<SqlConnection> db, const SqlDialect& dialect)
      : db_(std::move(db)), dialect_(dialect) {}

  Result<void> Open(OpenMode mode, const OpenSteps& steps);

  Result<void> BeginWrite() override;
  Result<void> BeginRead() override;
  Result<void> BeginReadOnce() override;
  Result<void> Commit() override;
  void Rollback() override;
  Result<void> ProbeWrite() override;
  void Cancel() override { db_->Cancel(); }

  Result<std::optional<MachineRow>> FindLabel(std::string_view label) override;
  Result<std::vector<MachineRow>> FindSharing(
      const Identity& identity) override;
  Result<std::optional<ObservationRow>> LastObservation(
      int64_t machine_id) override;
  Result<int64_t> InsertMachine(const MachineRow& machine) override;
  Result<void> SetIdentity(int64_t machine_id,
                           const Identity& identity) override;
  Result<int64_t> InsertObservation(const ObservationRow& o) override;
  Result<bool> ForgetLabel(std::string_view label) override;
  Result<void> EachMachineFor(
      const LookupKeys& keys,
      const std::function<bool(const MachineRow&,
                               const std::optional<ObservationRow>&)>& visit)
      override;
  bool FetchesInBulk() const override { return dialect_.fetches_in_bulk; }

  Result<void> InsertLicence(const LicenceRow& l) override;
  Result<std::optional<LicenceRow>> FindLicence(
      std::string_view licence_id) override;
  Result<bool> RevokeLicence(std::string_view licence_id,
                             std::string_view at) override;
  Result<std::vector<LicenceRow>> LiveLicences(int64_t machine_id,
                                               std::string_view now) override;
  Result<RevokedMark> Revoked() override;
  Result<void> EachLicence(
      const std::function<bool(const LicenceRow&)>& visit) override;
  Result<void> EachLicenceOf(
      int64_t machine_id,
      const std::function<bool(const LicenceRow&)>& visit) override;

  Result<void> InsertToken(const TokenRow& t) override;
  Result<std::optional<TokenRow>> FindToken(std::string_view digest) override;
  Result<std::optional<TokenRow>> FindTokenNamed(
      std::string_view name) override;
  Result<bool> RevokeToken(std::string_view name, std::string_view at) override;
  Result<void> EachToken(
      const std::function<bool(const TokenRow&)>& visit) override;
  Result<void> InsertAudit(const AuditRow& a) override;
  Result<void> EachAuditSince(
      std::string_view since,
      const std::function<bool(const AuditRow&)>& visit) override;
  Result<std::optional<IdempotentRow>> FindIdempotent(
      std::string_view token_name, std::string_view key) override;
  Result<void> PutIdempotent(const IdempotentRow& r) override;
  Result<void> PruneIdempotent(std::string_view before) override;
  Result<void> CapIdempotent(std::string_view token_name,
                             int64_t bytes) override;

  Result<void> EachMachine(
      const std::function<bool(const MachineRow&)>& visit) override;
  Result<void> EachMachineWithLast(
      const std::function<bool(const MachineRow&,
                               const std::optional<ObservationRow>&)>& visit)
      override;
  Result<void> EachObservation(
      const std::function<bool(const ObservationRow&)>& visit) override;
  Result<void> EachObservationOf(
      int64_t machine_id,
      const std::function<bool(const ObservationRow&)>& visit) override;
  Result<void> EachSharingMachine(
      const std::function<bool(const MachineRow&)>& visit) override;
  Result<std::optional<MachineRow>> FindMachine(int64_t id) override;

  Result<bool> Empty() override;
  Result<void> BeginLoad() override;
  Result<void> EndLoad() override;
  Result<void> Analyze() override;

 private:
  // The rows held for a bulk copy (SqlDialect::copies) at most: enough to
  // make a copy's round trip small beside its rows, few enough to bound
  // memory on an import of millions.
  static constexpr size_t kHeldRows = 5000;
  // Fewer in a load, whose copy stays open from one batch to the next
  // (SqlConnection::CopyRows): the database stores each batch while the
  // next is read, and waits the less for it the smaller it is.
  static constexpr size_t kHeldLoadRows = 1000;

  // Runs a statement that reads, after the rows held.
  Result<void> Read(size_t id, const SqlParams& params, RowVisitor row);
  // Sends the rows held, machines first: observations refer to them.
  Result<void> Flush();
  Result<void> FlushIfFull();
  // An update of a store that holds no registry removes nothing, and has
  // nothing to add to.
  Result<void> Writable() const;

  int64_t Current() const {
    return static_cast<int64_t>(dialect_.migrations.size());
  }
  // The version of what the database holds, 0 for nothing yet; refuses
  // what this build cannot read.
  Result<int64_t> Recognised(const Found& found) const;
  // Brings the schema up to date in one transaction that holds off every
  // other migration, looking again at what is there once it holds them
  // off: another process may have migrated while this one waited.
  Result<int64_t> Migrate(const OpenSteps& steps);

  // Learns the next free ids, once per write transaction: the highest one
  // plus one, as SQLite would pick, so that both stores number the same
  // history alike, and an insert need not be waited for to learn its id.
  // Writers exclude each other, so no two pick the same.
  Result<void> KnowHighestIds();
  Result<std::optional<MachineRow>> OneMachine(StatementId id,
                                               const SqlParams& params);
  // EachMachineFor where statements take no arrays: one lookup at a time.
  Result<void> EachMachineOneByOne(
      const LookupKeys& keys,
      const std::function<bool(const MachineRow&,
                               const std::optional<ObservationRow>&)>& visit);
  // Visits a table a page at a time, each page the rows after the last id
  // of the one before (the first column), until `visit` says stop.
  template <typename Visit>
  Result<void> Pages(StatementId id, std::optional<int64_t> machine_id,
                     const Visit& visit);

  bool HasLicences() const { return !empty_ && version_ >= kLicencesSince; }
  bool version_at_least(int64_t version) const {
    return !empty_ && version_ >= version;
  }
  Result<void> HasService() const;
  // The one row `id` finds, read by `read`, or none; none in a store of a
  // schema without the service's tables.
  template <typename Row>
  Result<std::optional<Row>> FindOne(StatementId id, const SqlParams& params,
                                     Row (*read)(const SqlRow&));
  // Pages as Pages does, keyed by the issue order (issued_at, licence_id).
  Result<void> LicencePages(
      StatementId id, std::optional<int64_t> machine_id,
      const std::function<bool(const LicenceRow&)>& visit);

  std::unique_ptr<SqlConnection> db_;
  const SqlDialect& dialect_;
  int64_t version_ = 0;
  bool writable_ = false;
  bool empty_ = false;
  // The next free ids while a write transaction is open; 0 when not known.
  int64_t next_machine_ = 0;
  int64_t next_observation_ = 0;
  // Inserted and not yet sent, where the dialect copies rows in bulk.
  // Between BeginLoad and EndLoad.
  bool loading_ = false;
  std::vector<MachineRow> held_machines_;
  std::vector<ObservationRow> held_observations_;
};

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_SQL_STORE_IMPL_H_
