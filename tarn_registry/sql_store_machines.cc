// The SQL store's machines and observations: the decision's rows, a
// batch's lookups at once, the rows held for a bulk copy, and the walks.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarn_registry/sql_statements.h"
#include "tarn_registry/sql_store_impl.h"
#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

// Maps machine and observation rows to bound parameters and runs the statements that find, add,
// change and walk them. Lookups and walks return at once with nothing while empty_ is set. The two
// inserts take ids from counters that KnowHighestIds loads and ForgetLabel clears. A dialect that
// copies holds the new rows in two lists until Flush writes them; otherwise each insert is queued
// at once. SetIdentity therefore looks among the held machines before it turns to the database.
SqlParams MachineParams(int64_t id, const MachineRow& machine) {
  SqlParams params;
  params.Int(id)
      .Text(machine.label)
      .OptionalBytes(machine.identity.product_id)
      .OptionalBytes(machine.identity.hardware_address)
      .Text(machine.enrolled_at);
  return params;
}

// The same list serves the queued insert and the bulk copy, so its order must agree with $1 to $12
// of kInsertObservation and with kObservationColumns alike.
SqlParams ObservationParams(int64_t id, const ObservationRow& o) {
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

std::vector<std::string> Folded(const std::vector<std::string>& elements) {
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (const std::string& e : elements) out.push_back(utils::AsciiLower(e));
  return out;
}

}  // namespace

Result<std::optional<MachineRow>> SqlStore::FindLabel(std::string_view label) {
  return OneMachine(kFindLabel, SqlParams().Text(label));
}

Result<std::optional<MachineRow>> SqlStore::FindMachine(int64_t id) {
  return OneMachine(kFindMachine, SqlParams().Int(id));
}

// Gives each machine that was read for either element once, in order of id. An empty identity
// gives no rows.
Result<std::vector<MachineRow>> SqlStore::FindSharing(
    const Identity& identity) {
  std::vector<MachineRow> rows;
  if (empty_ || identity.empty()) return rows;
  // Of an element that a fleet shares, its holders up to the first of a
  // second identity: all the decision reads of them (decision_rows.h).
  auto holders = [&](StatementId id, const std::string& element) {
    // An index, not a reference: push_back may move the rows. The hardware lookup starts behind
    // the product's rows and must compare with its own first row, not with theirs.
    const size_t first = rows.size();
    return Read(id, SqlParams().Bytes(element), [&](const SqlRow& row) {
      rows.push_back(ReadMachine(row));
      // The row that differs is already kept when the read stops: holders with identities A, A, B,
      // B give three rows, A, A and B. That one B is enough to show that the element is shared.
      return SameIdentity(rows[first].identity, rows.back().identity);
    });
  };
  if (identity.product_id) {
    TARN_RETURN_IF_ERROR(holders(kFindByProduct, *identity.product_id));
  }
  if (identity.hardware_address) {
    TARN_RETURN_IF_ERROR(holders(kFindByHardware, *identity.hardware_address));
  }
  // std::unique drops only neighbours that are equal, so the sort must come first. Ids 4, 7 by
  // product and 4, 9 by hardware become 4, 4, 7, 9 and then 4, 7, 9.
  std::sort(
      rows.begin(), rows.end(),
      [](const MachineRow& a, const MachineRow& b) { return a.id < b.id; });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const MachineRow& a, const MachineRow& b) {
                           return a.id == b.id;
                         }),
             rows.end());
  return rows;
}

Result<std::optional<ObservationRow>> SqlStore::LastObservation(
    int64_t machine_id) {
  std::optional<ObservationRow> last;
  if (empty_) return last;
  TARN_RETURN_IF_ERROR(Read(kLastObservation, SqlParams().Int(machine_id),
                            [&](const SqlRow& row) {
                              last = ReadObservation(row);
                              // Stops at the first row, so it is the statement's order that
                              // decides which observation counts as the last.
                              return false;
                            }));
  return last;
}

Result<int64_t> SqlStore::InsertMachine(const MachineRow& machine) {
  TARN_RETURN_IF_ERROR(Writable());
  TARN_RETURN_IF_ERROR(KnowHighestIds());
  // An id of 0 asks for the next free one; a row that brings its own id keeps it.
  const int64_t id = machine.id != 0 ? machine.id : next_machine_;
  // Keeps the counter above the ids given by callers: with 8 next, a row with id 20 moves it to
  // 21, and one with id 3 leaves it at 8.
  next_machine_ = std::max(next_machine_, id + 1);
  if (dialect_.copies) {
    held_machines_.push_back(machine);
    // Flush and SetIdentity go by the id in the held row, so the assigned one must be stored
    // there.
    held_machines_.back().id = id;
    TARN_RETURN_IF_ERROR(FlushIfFull());
    return id;
  }
  TARN_RETURN_IF_ERROR(db_->Queue(kInsertMachine, MachineParams(id, machine)));
  return id;
}

Result<void> SqlStore::SetIdentity(int64_t machine_id,
                                   const Identity& identity) {
  TARN_RETURN_IF_ERROR(Writable());
  // A machine not held is in the database already: the update need not
  // wait for the rows held.
  for (auto m = held_machines_.rbegin(); m != held_machines_.rend(); ++m) {
    if (m->id == machine_id) {
      // The copy will carry the new identity. An update queued instead could run before the row is
      // in the table, and would then change nothing.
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

// Works as InsertMachine does, with a counter of its own. The machine_id is taken as given.
Result<int64_t> SqlStore::InsertObservation(const ObservationRow& o) {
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

Result<bool> SqlStore::ForgetLabel(std::string_view label) {
  if (empty_) return false;
  // The highest id may go with it, and be free again.
  next_machine_ = next_observation_ = 0;
  bool removed = false;
  TARN_RETURN_IF_ERROR(
      Read(kForget, SqlParams().Text(label), [&](const SqlRow&) {
        removed = true;
        // Reads on after the first row, so that the statement runs to its end.
        return true;
      }));
  return removed;
}

Result<void> SqlStore::EachMachineFor(
    const LookupKeys& keys,
    const std::function<bool(const MachineRow&,
                             const std::optional<ObservationRow>&)>& visit) {
  if (empty_) return {};
  // The SQLite connection aborts on a list parameter, so a dialect without bulk fetches has to
  // branch off before the lists below are bound.
  if (!dialect_.fetches_in_bulk) return EachMachineOneByOne(keys, visit);
  const auto products = Folded(keys.product_ids);
  const auto hardware = Folded(keys.hardware_addresses);
  return Read(
      kMachinesFor,
      SqlParams().TextList(keys.labels).BytesList(products).BytesList(hardware),
      [&](const SqlRow& row) {
        return visit(ReadMachine(row), ReadLastObservation(row));
      });
}

// Each in the process: as cheap as it gets here.
Result<void> SqlStore::EachMachineOneByOne(
    const LookupKeys& keys,
    const std::function<bool(const MachineRow&,
                             const std::optional<ObservationRow>&)>& visit) {
  // Keyed by id, so a machine that several keys find is visited once, and the visits go in order
  // of id. All the keys are looked up before the first visit.
  std::map<int64_t, MachineRow> found;
  for (const std::string& label : keys.labels) {
    TARN_ASSIGN_OR_RETURN(auto machine, FindLabel(label));
    if (machine) found.emplace(machine->id, std::move(*machine));
  }
  // Asks for one element at a time, so FindSharing's limit on a shared element's holders applies
  // here too.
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
    // A visitor that returns false ends the walk early, which is a success and not an error.
    if (!visit(machine, last)) break;
  }
  return {};
}

Result<void> SqlStore::Flush() {
  if (held_machines_.empty() && held_observations_.empty()) return {};
  // The lists are emptied before anything is written, so a later Flush cannot send the same rows
  // twice. Rows whose copy fails are not kept for another try.
  std::vector<MachineRow> machines = std::move(held_machines_);
  std::vector<ObservationRow> observations = std::move(held_observations_);
  held_machines_.clear();
  held_observations_.clear();
  const bool emptied = loading_ && !dialect_.before_load.empty();
  // Machines go first, because observations refer to them by machine_id; if this copy fails, no
  // observation is sent. One of the lists may be empty, so CopyRows is also called with a count of
  // 0.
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

Result<void> SqlStore::FlushIfFull() {
  // Both lists count towards one limit: if it were 1000, then 400 machines and 600 observations
  // would be flushed.
  if (held_machines_.size() + held_observations_.size() <
      (loading_ ? kHeldLoadRows : kHeldRows)) {
    return {};
  }
  return Flush();
}

Result<void> SqlStore::KnowHighestIds() {
  // Zero means not known yet. Both counters are set by one read and cleared together, so testing
  // one is enough.
  if (next_machine_ != 0) return {};
  return Read(kHighestIds, SqlParams(), [&](const SqlRow& row) {
    // Highest ids of 41 and 97 make 42 and 98 the next ones.
    next_machine_ = row.Int(0) + 1;
    next_observation_ = row.Int(1) + 1;
    return false;
  });
}

Result<std::optional<MachineRow>> SqlStore::OneMachine(
    StatementId id, const SqlParams& params) {
  std::optional<MachineRow> machine;
  if (empty_) return machine;
  TARN_RETURN_IF_ERROR(Read(id, params, [&](const SqlRow& row) {
    machine = ReadMachine(row);
    return false;
  }));
  return machine;
}

// Walks a table in pages, each asking for the rows after the last id seen. The statement must give
// the id in column 0, in ascending order, and at most kPage rows.
template <typename Visit>
Result<void> SqlStore::Pages(StatementId id, std::optional<int64_t> machine_id,
                             const Visit& visit) {
  if (empty_) return {};
  for (int64_t after = 0;;) {
    SqlParams params;
    // The machine's id, when there is one, is $1 and moves the page's start to $2.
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
    // A page that is not full is the last. With pages of 100, 250 rows take three reads, and so do
    // 200, the third finding none.
    if (stopped || rows < kPage) return {};
  }
}

Result<void> SqlStore::EachMachine(
    const std::function<bool(const MachineRow&)>& visit) {
  return Pages(kMachinesAfter, std::nullopt,
               [&](const SqlRow& row) { return visit(ReadMachine(row)); });
}

Result<void> SqlStore::EachMachineWithLast(
    const std::function<bool(const MachineRow&,
                             const std::optional<ObservationRow>&)>& visit) {
  return Pages(kMachinesWithLastAfter, std::nullopt, [&](const SqlRow& row) {
    return visit(ReadMachine(row), ReadLastObservation(row));
  });
}

Result<void> SqlStore::EachObservation(
    const std::function<bool(const ObservationRow&)>& visit) {
  return Pages(kObservationsAfter, std::nullopt,
               [&](const SqlRow& row) { return visit(ReadObservation(row)); });
}

Result<void> SqlStore::EachObservationOf(
    int64_t machine_id,
    const std::function<bool(const ObservationRow&)>& visit) {
  return Pages(kObservationsOfAfter, machine_id,
               [&](const SqlRow& row) { return visit(ReadObservation(row)); });
}

// One statement, not pages: each page would group the whole table again.
Result<void> SqlStore::EachSharingMachine(
    const std::function<bool(const MachineRow&)>& visit) {
  if (empty_) return {};
  return Read(kSharingMachines, SqlParams(),
              [&](const SqlRow& row) { return visit(ReadMachine(row)); });
}

}  // namespace tarn::registry
