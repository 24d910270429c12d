#include "tarn_registry/sql_store.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "tarn_registry/sql_statements.h"
#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

class SqlStore final : public Store {
 public:
  SqlStore(std::unique_ptr<SqlConnection> db, const SqlDialect& dialect)
      : db_(std::move(db)), dialect_(dialect) {}

  Result<void> Open(OpenMode mode, const OpenSteps& steps) {
    TARN_ASSIGN_OR_RETURN(const Found found, dialect_.probe(*db_, false));
    TARN_ASSIGN_OR_RETURN(int64_t version, Recognised(found));
    if (mode != OpenMode::kRead && version < Current() &&
        (version > 0 || mode == OpenMode::kWrite)) {
      TARN_ASSIGN_OR_RETURN(version, Migrate(steps));
    }
    version_ = version;
    writable_ = mode != OpenMode::kRead;
    // Holds no registry: reads as an empty one, and stays untouched.
    empty_ = version == 0;
    if (empty_) return {};
    db_->SetStatements(Statements(dialect_, version_));
    if (writable_ && steps.writer_ready) return steps.writer_ready();
    return {};
  }

  Result<void> BeginWrite() override {
    if (!writable_) {
      return std::unexpected(db_->Refusal("opened for reading only"));
    }
    next_machine_ = next_observation_ = 0;
    if (empty_) return {};
    TARN_RETURN_IF_ERROR(db_->Begin(true));
    if (*dialect_.writer_lock != '\0') {
      if (auto locked = db_->Exec(dialect_.writer_lock); !locked) {
        db_->Rollback();
        return locked;
      }
    }
    return {};
  }

  Result<void> BeginRead() override {
    if (empty_) return {};
    TARN_RETURN_IF_ERROR(db_->Begin(false));
    // A store of the current version or a newer one takes the statements
    // it has already: a round trip spared on every read.
    if (*dialect_.read_version == '\0' || version_ >= Current()) return {};
    int64_t version = version_;
    if (auto read = db_->Exec(dialect_.read_version,
                              [&](const SqlRow& row) {
                                version = row.Int(0);
                                return false;
                              });
        !read) {
      db_->Rollback();
      return read;
    }
    if (version != version_) {
      version_ = version;
      db_->SetStatements(Statements(dialect_, version_));
    }
    return {};
  }

  Result<void> BeginReadOnce() override {
    if (empty_) return {};
    // A store that may have moved on reads its version first: two reads.
    if (*dialect_.read_version != '\0' && version_ < Current()) {
      return BeginRead();
    }
    return db_->BeginOnce();
  }

  Result<void> Commit() override {
    next_machine_ = next_observation_ = 0;
    if (empty_) return {};
    // Never a registry committed without its keys and indexes.
    if (auto flushed = loading_ ? EndLoad() : Flush(); !flushed) {
      db_->Rollback();
      return flushed;
    }
    return db_->Commit();
  }

  void Rollback() override {
    next_machine_ = next_observation_ = 0;
    loading_ = false;
    held_machines_.clear();
    held_observations_.clear();
    if (!empty_) db_->Rollback();
  }

  Result<std::optional<MachineRow>> FindLabel(std::string_view label) override {
    return OneMachine(kFindLabel, SqlParams().Text(label));
  }

  Result<std::optional<MachineRow>> FindMachine(int64_t id) override {
    return OneMachine(kFindMachine, SqlParams().Int(id));
  }

  Result<std::vector<MachineRow>> FindSharing(
      const Identity& identity) override {
    std::vector<MachineRow> rows;
    if (empty_ || (!identity.product_id && !identity.hardware_address)) {
      return rows;
    }
    TARN_RETURN_IF_ERROR(Read(kFindSharing,
                              SqlParams()
                                  .OptionalBytes(identity.product_id)
                                  .OptionalBytes(identity.hardware_address),
                              [&](const SqlRow& row) {
                                rows.push_back(ReadMachine(row));
                                return true;
                              }));
    std::sort(
        rows.begin(), rows.end(),
        [](const MachineRow& a, const MachineRow& b) { return a.id < b.id; });
    return rows;
  }

  Result<std::optional<ObservationRow>> LastObservation(
      int64_t machine_id) override {
    std::optional<ObservationRow> last;
    if (empty_) return last;
    TARN_RETURN_IF_ERROR(Read(kLastObservation, SqlParams().Int(machine_id),
                              [&](const SqlRow& row) {
                                last = ReadObservation(row);
                                return false;
                              }));
    return last;
  }

  Result<int64_t> InsertMachine(const MachineRow& machine) override {
    TARN_RETURN_IF_ERROR(Writable());
    TARN_RETURN_IF_ERROR(KnowHighestIds());
    const int64_t id = machine.id != 0 ? machine.id : next_machine_;
    next_machine_ = std::max(next_machine_, id + 1);
    if (dialect_.copies) {
      held_machines_.push_back(machine);
      held_machines_.back().id = id;
      TARN_RETURN_IF_ERROR(FlushIfFull());
      return id;
    }
    TARN_RETURN_IF_ERROR(
        db_->Queue(kInsertMachine, MachineParams(id, machine)));
    return id;
  }

  Result<void> SetIdentity(int64_t machine_id,
                           const Identity& identity) override {
    TARN_RETURN_IF_ERROR(Writable());
    // A machine not held is in the database already: the update need not
    // wait for the rows held.
    for (auto m = held_machines_.rbegin(); m != held_machines_.rend(); ++m) {
      if (m->id == machine_id) {
        m->identity = identity;
        return {};
      }
    }
    return db_->Queue(kSetIdentity,
                      SqlParams()
                          .Int(machine_id)
                          .OptionalBytes(identity.product_id)
                          .OptionalBytes(identity.hardware_address));
  }

  Result<int64_t> InsertObservation(const ObservationRow& o) override {
    TARN_RETURN_IF_ERROR(Writable());
    TARN_RETURN_IF_ERROR(KnowHighestIds());
    const int64_t id = o.id != 0 ? o.id : next_observation_;
    next_observation_ = std::max(next_observation_, id + 1);
    if (dialect_.copies) {
      held_observations_.push_back(o);
      held_observations_.back().id = id;
      TARN_RETURN_IF_ERROR(FlushIfFull());
      return id;
    }
    TARN_RETURN_IF_ERROR(
        db_->Queue(kInsertObservation, ObservationParams(id, o)));
    return id;
  }

  Result<bool> ForgetLabel(std::string_view label) override {
    if (empty_) return false;
    // The highest id may go with it, and be free again.
    next_machine_ = next_observation_ = 0;
    bool removed = false;
    TARN_RETURN_IF_ERROR(
        Read(kForget, SqlParams().Text(label), [&](const SqlRow&) {
          removed = true;
          return true;
        }));
    return removed;
  }

  Result<void> InsertLicence(const LicenceRow& l) override {
    TARN_RETURN_IF_ERROR(Writable());
    if (!HasLicences()) {
      return std::unexpected(db_->Refusal("holds no licences table"));
    }
    // After the rows held: it may refer to a machine among them.
    TARN_RETURN_IF_ERROR(Flush());
    return db_->Queue(kInsertLicence, SqlParams()
                                          .Text(l.licence_id)
                                          .OptionalInt(l.machine_id)
                                          .Text(l.label)
                                          .Text(l.product)
                                          .Text(l.features)
                                          .Text(l.issued_at)
                                          .Text(l.not_before)
                                          .OptionalText(l.expires_at)
                                          .Text(l.match)
                                          .Text(l.key_id)
                                          .Bytes(l.file)
                                          .OptionalText(l.revoked_at));
  }

  Result<std::optional<LicenceRow>> FindLicence(
      std::string_view licence_id) override {
    std::optional<LicenceRow> found;
    if (!HasLicences()) return found;
    TARN_RETURN_IF_ERROR(Read(kFindLicence, SqlParams().Text(licence_id),
                              [&](const SqlRow& row) {
                                found = ReadLicence(row);
                                return false;
                              }));
    return found;
  }

  Result<bool> RevokeLicence(std::string_view licence_id,
                             std::string_view at) override {
    TARN_RETURN_IF_ERROR(Writable());
    bool revoked = false;
    if (!HasLicences()) return revoked;
    TARN_RETURN_IF_ERROR(Read(kRevokeLicence,
                              SqlParams().Text(licence_id).Text(at),
                              [&](const SqlRow&) {
                                revoked = true;
                                return true;
                              }));
    return revoked;
  }

  Result<std::vector<LicenceRow>> LiveLicences(int64_t machine_id,
                                               std::string_view now) override {
    std::vector<LicenceRow> live;
    if (!HasLicences()) return live;
    TARN_RETURN_IF_ERROR(Read(kLiveLicences,
                              SqlParams().Int(machine_id).Text(now),
                              [&](const SqlRow& row) {
                                live.push_back(ReadLicence(row));
                                return true;
                              }));
    return live;
  }

  Result<void> InsertToken(const TokenRow& t) override {
    TARN_RETURN_IF_ERROR(Writable());
    TARN_RETURN_IF_ERROR(HasService());
    return db_->Queue(kInsertToken, SqlParams()
                                        .Text(t.name)
                                        .Bytes(t.digest)
                                        .Text(t.scopes)
                                        .Text(t.created_at)
                                        .OptionalText(t.revoked_at));
  }

  Result<std::optional<TokenRow>> FindToken(std::string_view digest) override {
    return FindOne<TokenRow>(kFindToken, SqlParams().Bytes(digest), ReadToken);
  }

  Result<std::optional<TokenRow>> FindTokenNamed(
      std::string_view name) override {
    return FindOne<TokenRow>(kFindTokenNamed, SqlParams().Text(name),
                             ReadToken);
  }

  Result<bool> RevokeToken(std::string_view name,
                           std::string_view at) override {
    TARN_RETURN_IF_ERROR(Writable());
    bool revoked = false;
    if (!version_at_least(kServiceSince)) return revoked;
    TARN_RETURN_IF_ERROR(
        Read(kRevokeToken, SqlParams().Text(name).Text(at), [&](const SqlRow&) {
          revoked = true;
          return true;
        }));
    return revoked;
  }

  Result<void> EachToken(
      const std::function<bool(const TokenRow&)>& visit) override {
    if (!version_at_least(kServiceSince)) return {};
    return Read(kTokens, SqlParams(),
                [&](const SqlRow& row) { return visit(ReadToken(row)); });
  }

  Result<void> InsertAudit(const AuditRow& a) override {
    TARN_RETURN_IF_ERROR(Writable());
    TARN_RETURN_IF_ERROR(HasService());
    TARN_RETURN_IF_ERROR(Flush());
    return db_->Queue(kInsertAudit, SqlParams()
                                        .Text(a.at)
                                        .Text(a.action)
                                        .Text(a.subject)
                                        .Text(a.detail)
                                        .Text(a.token_name)
                                        .Text(a.remote)
                                        .Text(a.request_id));
  }

  Result<void> EachAuditSince(
      std::string_view since,
      const std::function<bool(const AuditRow&)>& visit) override {
    if (!version_at_least(kServiceSince)) return {};
    for (int64_t after = 0;;) {
      int rows = 0;
      bool stopped = false;
      TARN_RETURN_IF_ERROR(Read(kAuditSinceAfter,
                                SqlParams().Text(since).Int(after),
                                [&](const SqlRow& row) {
                                  ++rows;
                                  AuditRow audit = ReadAudit(row);
                                  after = audit.id;
                                  stopped = !visit(audit);
                                  return !stopped;
                                }));
      if (stopped || rows < kPage) return {};
    }
  }

  Result<std::optional<IdempotentRow>> FindIdempotent(
      std::string_view token_name, std::string_view key) override {
    return FindOne<IdempotentRow>(kFindIdempotent,
                                  SqlParams().Text(token_name).Text(key),
                                  ReadIdempotent);
  }

  Result<void> PutIdempotent(const IdempotentRow& r) override {
    TARN_RETURN_IF_ERROR(Writable());
    TARN_RETURN_IF_ERROR(HasService());
    return db_->Queue(kPutIdempotent, SqlParams()
                                          .Text(r.token_name)
                                          .Text(r.key)
                                          .Bytes(r.body_digest)
                                          .Text(r.created_at)
                                          .Int(r.status)
                                          .Bytes(r.response));
  }

  Result<void> PruneIdempotent(std::string_view before) override {
    TARN_RETURN_IF_ERROR(Writable());
    if (!version_at_least(kServiceSince)) return {};
    return db_->Queue(kPruneIdempotent, SqlParams().Text(before));
  }

  Result<void> EachLicence(
      const std::function<bool(const LicenceRow&)>& visit) override {
    return LicencePages(kLicencesAfter, std::nullopt, visit);
  }

  Result<void> EachLicenceOf(
      int64_t machine_id,
      const std::function<bool(const LicenceRow&)>& visit) override {
    return LicencePages(kLicencesOfAfter, machine_id, visit);
  }

  Result<void> EachMachine(
      const std::function<bool(const MachineRow&)>& visit) override {
    return Pages(kMachinesAfter, std::nullopt,
                 [&](const SqlRow& row) { return visit(ReadMachine(row)); });
  }

  Result<void> EachMachineWithLast(
      const std::function<bool(const MachineRow&,
                               const std::optional<ObservationRow>&)>& visit)
      override {
    return Pages(kMachinesWithLastAfter, std::nullopt, [&](const SqlRow& row) {
      return visit(ReadMachine(row), ReadLastObservation(row));
    });
  }

  Result<void> EachObservation(
      const std::function<bool(const ObservationRow&)>& visit) override {
    return Pages(kObservationsAfter, std::nullopt, [&](const SqlRow& row) {
      return visit(ReadObservation(row));
    });
  }

  Result<void> EachObservationOf(
      int64_t machine_id,
      const std::function<bool(const ObservationRow&)>& visit) override {
    return Pages(kObservationsOfAfter, machine_id, [&](const SqlRow& row) {
      return visit(ReadObservation(row));
    });
  }

  // One statement, not pages: each page would group the whole table again.
  Result<void> EachSharingMachine(
      const std::function<bool(const MachineRow&)>& visit) override {
    if (empty_) return {};
    return Read(kSharingMachines, SqlParams(),
                [&](const SqlRow& row) { return visit(ReadMachine(row)); });
  }

  Result<void> EachMachineFor(
      const LookupKeys& keys,
      const std::function<bool(const MachineRow&,
                               const std::optional<ObservationRow>&)>& visit)
      override {
    if (empty_) return {};
    if (dialect_.arrays) {
      auto folded = [](const std::vector<std::string>& elements) {
        std::vector<std::string> out;
        out.reserve(elements.size());
        for (const std::string& e : elements)
          out.push_back(utils::AsciiLower(e));
        return out;
      };
      const auto products = folded(keys.product_ids);
      const auto hardware = folded(keys.hardware_addresses);
      return Read(kMachinesFor,
                  SqlParams()
                      .TextList(keys.labels)
                      .BytesList(products)
                      .BytesList(hardware),
                  [&](const SqlRow& row) {
                    return visit(ReadMachine(row), ReadLastObservation(row));
                  });
    }
    // One lookup at a time, each in the process: as cheap as it gets here.
    std::map<int64_t, MachineRow> found;
    for (const std::string& label : keys.labels) {
      TARN_ASSIGN_OR_RETURN(auto machine, FindLabel(label));
      if (machine) found.emplace(machine->id, std::move(*machine));
    }
    auto sharing = [&](const Identity& identity) -> Result<void> {
      TARN_ASSIGN_OR_RETURN(auto machines, FindSharing(identity));
      for (MachineRow& m : machines) found.emplace(m.id, std::move(m));
      return {};
    };
    for (const std::string& p : keys.product_ids) {
      TARN_RETURN_IF_ERROR(sharing(Identity{p, std::nullopt}));
    }
    for (const std::string& h : keys.hardware_addresses) {
      TARN_RETURN_IF_ERROR(sharing(Identity{std::nullopt, h}));
    }
    for (const auto& [id, machine] : found) {
      TARN_ASSIGN_OR_RETURN(const auto last, LastObservation(id));
      if (!visit(machine, last)) break;
    }
    return {};
  }

  bool FetchesInBulk() const override { return dialect_.arrays; }

  Result<void> BeginLoad() override {
    TARN_RETURN_IF_ERROR(Writable());
    for (const char* sql : dialect_.before_load) {
      TARN_RETURN_IF_ERROR(db_->Exec(sql));
    }
    loading_ = true;
    return {};
  }

  Result<void> Analyze() override {
    if (empty_ || *dialect_.analyze == '\0') return {};
    return db_->Exec(dialect_.analyze);
  }

  Result<void> EndLoad() override {
    TARN_RETURN_IF_ERROR(Writable());
    TARN_RETURN_IF_ERROR(Flush());
    if (!loading_) return {};
    loading_ = false;
    for (const char* sql : dialect_.after_load) {
      TARN_RETURN_IF_ERROR(db_->Exec(sql));
    }
    // Until autovacuum came by, the planner would take the loaded tables for
    // empty ones and answer each lookup with a walk of them.
    return Analyze();
  }

  Result<bool> Empty() override {
    bool empty = true;
    if (empty_) return empty;
    TARN_RETURN_IF_ERROR(Read(kEmpty, SqlParams(), [&](const SqlRow& row) {
      empty = row.Int(0) != 0;
      return false;
    }));
    return empty;
  }

 private:
  // The rows held for a bulk copy (SqlDialect::copies) at most: enough to
  // make a copy's round trip small beside its rows, few enough to bound
  // memory on an import of millions.
  static constexpr size_t kHeldRows = 5000;
  // Fewer in a load, whose copy stays open from one batch to the next
  // (SqlConnection::CopyRows): the database stores each batch while the
  // next is read, and waits the less for it the smaller it is.
  static constexpr size_t kHeldLoadRows = 1000;

  Result<void> Read(size_t id, const SqlParams& params, RowVisitor row) {
    TARN_RETURN_IF_ERROR(Flush());
    return db_->Query(id, params, row);
  }

  // Sends the rows held, machines first: observations refer to them.
  Result<void> Flush() {
    if (held_machines_.empty() && held_observations_.empty()) return {};
    std::vector<MachineRow> machines = std::move(held_machines_);
    std::vector<ObservationRow> observations = std::move(held_observations_);
    held_machines_.clear();
    held_observations_.clear();
    const bool emptied = loading_ && !dialect_.before_load.empty();
    TARN_RETURN_IF_ERROR(db_->CopyRows(
        "machines", kMachineColumns, machines.size(),
        [&](size_t i, SqlParams& p) {
          p = MachineParams(machines[i].id, machines[i]);
        },
        emptied));
    return db_->CopyRows(
        "observations", kObservationColumns, observations.size(),
        [&](size_t i, SqlParams& p) {
          p = ObservationParams(observations[i].id, observations[i]);
        },
        emptied);
  }

  Result<void> FlushIfFull() {
    if (held_machines_.size() + held_observations_.size() <
        (loading_ ? kHeldLoadRows : kHeldRows)) {
      return {};
    }
    return Flush();
  }

  static SqlParams MachineParams(int64_t id, const MachineRow& machine) {
    SqlParams params;
    params.Int(id)
        .Text(machine.label)
        .OptionalBytes(machine.identity.product_id)
        .OptionalBytes(machine.identity.hardware_address)
        .Text(machine.enrolled_at);
    return params;
  }

  static SqlParams ObservationParams(int64_t id, const ObservationRow& o) {
    SqlParams params;
    params.Int(id)
        .Int(o.machine_id)
        .Text(o.observed_at)
        .Text(o.event)
        .Bytes(o.code)
        .Bytes(o.elements.product_id)
        .Bytes(o.elements.hardware_address)
        .Bytes(o.elements.internal_address)
        .Bytes(o.elements.external_address)
        .Bytes(o.key_file)
        .Text(o.warnings)
        .Text(o.changed);
    return params;
  }

  // An update of a store that holds no registry removes nothing, and has
  // nothing to add to.
  Result<void> Writable() const {
    if (!writable_) {
      return std::unexpected(db_->Refusal("opened for reading only"));
    }
    if (empty_) {
      return std::unexpected(db_->Refusal("holds no registry to write into"));
    }
    return {};
  }

  int64_t Current() const {
    return static_cast<int64_t>(dialect_.migrations.size());
  }

  // The version of what the database holds, 0 for nothing yet; refuses
  // what this build cannot read.
  Result<int64_t> Recognised(const Found& found) const {
    if (found.what == Found::What::kForeign) {
      return std::unexpected(
          db_->Refusal("not a machine registry: " + found.why));
    }
    if (found.what == Found::What::kNothing) return 0;
    if (found.version > Current()) {
      return std::unexpected(db_->Refusal(
          "made by a newer tarn_machine_registry (schema version " +
          std::to_string(found.version) + "; this one knows up to " +
          std::to_string(Current()) + "); left unchanged"));
    }
    return found.version;
  }

  // Brings the schema up to date in one transaction that holds off every
  // other migration, looking again at what is there once it holds them
  // off: another process may have migrated while this one waited.
  Result<int64_t> Migrate(const OpenSteps& steps) {
    auto migrated = [&]() -> Result<int64_t> {
      for (const char* sql : dialect_.migration_begin) {
        TARN_RETURN_IF_ERROR(db_->Exec(sql));
      }
      TARN_ASSIGN_OR_RETURN(const Found found, dialect_.probe(*db_, true));
      TARN_ASSIGN_OR_RETURN(int64_t version, Recognised(found));
      if (version == 0 && steps.may_create) {
        TARN_RETURN_IF_ERROR(steps.may_create());
      }
      for (; version < Current(); ++version) {
        for (const char* sql : dialect_.migrations[version]) {
          TARN_RETURN_IF_ERROR(db_->Exec(sql));
        }
        TARN_RETURN_IF_ERROR(db_->Exec(dialect_.set_version(version + 1)));
      }
      TARN_RETURN_IF_ERROR(db_->Commit());
      return version;
    }();
    if (!migrated) db_->Rollback();
    return migrated;
  }

  // Learns the next free ids, once per write transaction: the highest one
  // plus one, as SQLite would pick, so that both stores number the same
  // history alike, and an insert need not be waited for to learn its id.
  // Writers exclude each other, so no two pick the same.
  Result<void> KnowHighestIds() {
    if (next_machine_ != 0) return {};
    return Read(kHighestIds, SqlParams(), [&](const SqlRow& row) {
      next_machine_ = row.Int(0) + 1;
      next_observation_ = row.Int(1) + 1;
      return false;
    });
  }

  Result<std::optional<MachineRow>> OneMachine(StatementId id,
                                               const SqlParams& params) {
    std::optional<MachineRow> machine;
    if (empty_) return machine;
    TARN_RETURN_IF_ERROR(Read(id, params, [&](const SqlRow& row) {
      machine = ReadMachine(row);
      return false;
    }));
    return machine;
  }

  // Visits a table a page at a time, each page the rows after the last id
  // of the one before (the first column), until `visit` says stop.
  template <typename Visit>
  Result<void> Pages(StatementId id, std::optional<int64_t> machine_id,
                     const Visit& visit) {
    if (empty_) return {};
    for (int64_t after = 0;;) {
      SqlParams params;
      if (machine_id) params.Int(*machine_id);
      params.Int(after);
      int rows = 0;
      bool stopped = false;
      TARN_RETURN_IF_ERROR(Read(id, params, [&](const SqlRow& row) {
        ++rows;
        if (!visit(row)) {
          stopped = true;
          return false;
        }
        after = row.Int(0);
        return true;
      }));
      if (stopped || rows < kPage) return {};
    }
  }

  bool HasLicences() const { return !empty_ && version_ >= kLicencesSince; }
  bool version_at_least(int64_t version) const {
    return !empty_ && version_ >= version;
  }
  Result<void> HasService() const {
    if (version_at_least(kServiceSince)) return {};
    return std::unexpected(db_->Refusal("holds no tokens table"));
  }
  // The one row `id` finds, read by `read`, or none; none in a store of a
  // schema without the service's tables.
  template <typename Row>
  Result<std::optional<Row>> FindOne(StatementId id, const SqlParams& params,
                                     Row (*read)(const SqlRow&)) {
    std::optional<Row> found;
    if (!version_at_least(kServiceSince)) return found;
    TARN_RETURN_IF_ERROR(Read(id, params, [&](const SqlRow& row) {
      found = read(row);
      return false;
    }));
    return found;
  }

  // Pages as Pages does, keyed by the issue order (issued_at, licence_id).
  Result<void> LicencePages(
      StatementId id, std::optional<int64_t> machine_id,
      const std::function<bool(const LicenceRow&)>& visit) {
    if (!HasLicences()) return {};
    std::string after_time, after_id;
    for (;;) {
      SqlParams params;
      if (machine_id) params.Int(*machine_id);
      // Copies: the parameters are views, and the visit moves the keys on.
      const std::string time = after_time, licence = after_id;
      params.Text(time).Text(licence);
      int rows = 0;
      bool stopped = false;
      TARN_RETURN_IF_ERROR(Read(id, params, [&](const SqlRow& row) {
        ++rows;
        LicenceRow licence_row = ReadLicence(row);
        if (!visit(licence_row)) {
          stopped = true;
          return false;
        }
        after_time = std::move(licence_row.issued_at);
        after_id = std::move(licence_row.licence_id);
        return true;
      }));
      if (stopped || rows < kPage) return {};
    }
  }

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

}  // namespace

Result<std::unique_ptr<Store>> OpenSqlStore(
    std::unique_ptr<SqlConnection> connection, const SqlDialect& dialect,
    OpenMode mode, const OpenSteps& steps) {
  auto store = std::make_unique<SqlStore>(std::move(connection), dialect);
  TARN_RETURN_IF_ERROR(store->Open(mode, steps));
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace tarn::registry
