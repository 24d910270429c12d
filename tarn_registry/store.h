#ifndef TARN_TARN_REGISTRY_STORE_H_
#define TARN_TARN_REGISTRY_STORE_H_

// Where the registry keeps its machines and their observations. The decision
// never sees a store; the registry (registry.h) reads what the decision
// needs through this interface and writes what it decided. A store holds no
// key: an observation names the key file that opened it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_registry/decision.h"
#include "utils/base/error_value.h"

namespace tarn::registry {

// One code received for a machine.
struct ObservationRow {
  int64_t id = 0;
  int64_t machine_id = 0;
  std::string observed_at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::string event;        // "new", "seen", "duplicate", "replaced"
  std::string code;         // as received
  Elements elements;
  std::string key_file;  // the name of the key file that opened it
  std::string warnings;  // the opening library's warning ids, ","-joined
  std::string changed;   // element names changed since the last one, ","

  friend bool operator==(const ObservationRow&,
                         const ObservationRow&) = default;
};

template <typename T>
using Result = std::expected<T, utils::ErrorValue>;

// How a store is opened. In every mode a store that holds no registry yet
// (no file, an empty file, a database without the registry's tables) reads
// as an empty registry; a store of something else, or of a newer version,
// is refused before anything is written to it.
enum class OpenMode {
  // Reads only; nothing is created, migrated or written.
  kRead,
  // Creates the registry where there is none (an SQLite file mode 0600 in
  // folders 0700; an empty file only when it is the caller's own and
  // private), and migrates an older one, before the first transaction.
  kWrite,
  // Writes into a registry that exists, migrating it as kWrite does; where
  // there is none, nothing is created (for removals).
  kUpdate,
};

class Store {
 public:
  virtual ~Store() = default;

  // A write transaction that excludes every other writer from its start, so
  // that what is read inside it still holds when it commits.
  virtual Result<void> BeginWrite() = 0;
  // A read transaction: one consistent view.
  virtual Result<void> BeginRead() = 0;
  virtual Result<void> Commit() = 0;
  // Never fails the caller: a failed rollback leaves the store as its last
  // commit anyway.
  virtual void Rollback() = 0;

  virtual Result<std::optional<MachineRow>> FindLabel(
      std::string_view label) = 0;
  // Every machine with an identifying element equal to one of `identity`
  // ignoring ASCII case, by id.
  virtual Result<std::vector<MachineRow>> FindSharing(
      const Identity& identity) = 0;
  virtual Result<std::optional<ObservationRow>> LastObservation(
      int64_t machine_id) = 0;

  // Inserts `machine`; an id of 0 gets the next free one. Returns the id.
  virtual Result<int64_t> InsertMachine(const MachineRow& machine) = 0;
  virtual Result<void> SetIdentity(int64_t machine_id,
                                   const Identity& identity) = 0;
  // Inserts `observation`; an id of 0 gets the next free one.
  virtual Result<int64_t> InsertObservation(
      const ObservationRow& observation) = 0;
  // Removes the machine and its observations; false when there is none.
  virtual Result<bool> ForgetLabel(std::string_view label) = 0;

  // Visit rows in id order until the visitor returns false.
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
  virtual Result<std::optional<MachineRow>> FindMachine(int64_t id) = 0;
  virtual Result<bool> Empty() = 0;
};

// Opens the store for one transaction at a time; undoes an open transaction
// when it goes.
class Transaction {
 public:
  static Result<Transaction> Write(Store& store);
  static Result<Transaction> Read(Store& store);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> Commit();

 private:
  explicit Transaction(Store* store) : store_(store) {}
  Store* store_;
};

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_STORE_H_
