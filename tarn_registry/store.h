#ifndef TARN_TARN_REGISTRY_STORE_H_
#define TARN_TARN_REGISTRY_STORE_H_

// Where the registry keeps its machines and their observations: the whole
// contract of a store, whichever database is behind it (sql_store.h writes
// it once for SQLite and PostgreSQL). The decision never sees a store; the
// registry (registry.h) reads what the decision needs through this
// interface and writes what it decided. A store holds no key: an
// observation names the key file that opened it.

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
  std::string event;        // one of kEventNames (decision.h)
  std::string code;         // as received
  Elements elements;
  std::string key_file;  // the name of the key file that opened it
  std::string warnings;  // the opening library's warning ids, ","-joined
  std::string changed;   // element names changed since the last one, ","

  friend bool operator==(const ObservationRow&,
                         const ObservationRow&) = default;
};

// One licence the desk issued: what its file says, kept beside the file's
// exact bytes so that it can be listed and handed out again. Times are UTC,
// "YYYY-MM-DDTHH:MM:SSZ", and so compare as text.
struct LicenceRow {
  std::string licence_id;  // 32 lowercase hex digits
  // The machine it was issued to; none once that machine is forgotten.
  std::optional<int64_t> machine_id;
  std::string label;  // the machine's label when issued
  std::string product;
  std::string features;  // the payload's "features" object, as written there
  std::string issued_at;
  std::string not_before;
  std::optional<std::string> expires_at;  // none: perpetual
  std::string match;                      // "any" or "all"
  std::string key_id;                     // the signing key's id
  std::string file;                       // the licence file, byte for byte
  std::optional<std::string> revoked_at;

  friend bool operator==(const LicenceRow&, const LicenceRow&) = default;
};

// A bearer token of the service, as the store keeps it: its SHA-256, never
// the token itself.
struct TokenRow {
  std::string name;
  std::string digest;  // SHA-256 of the token, 32 bytes
  std::string scopes;  // ","-joined, in the order of kScopeNames (tokens.h)
  std::string created_at;
  std::optional<std::string> revoked_at;

  friend bool operator==(const TokenRow&, const TokenRow&) = default;
};

// One write, as the audit log keeps it.
struct AuditRow {
  int64_t id = 0;
  std::string at;
  std::string action;      // "enroll", "forget", "licence-issue", ...
  std::string subject;     // the label, licence id or token name written
  std::string detail;      // the event, say; "" where there is none
  std::string token_name;  // "-" from the command line
  std::string remote;      // the client's address; "local"
  std::string request_id;  // "-" from the command line

  friend bool operator==(const AuditRow&, const AuditRow&) = default;
};

// The answer a write request got, kept for a retry of it under the same
// Idempotency-Key.
struct IdempotentRow {
  std::string token_name;
  std::string key;
  std::string body_digest;  // SHA-256 of the method, route and body
  std::string created_at;
  int64_t status = 0;
  std::string response;

  friend bool operator==(const IdempotentRow&, const IdempotentRow&) = default;
};

using utils::Result;

// What a batch of codes will look up (Store::EachMachineFor): labels, and
// identifying elements as received.
struct LookupKeys {
  std::vector<std::string> labels;
  std::vector<std::string> product_ids;
  std::vector<std::string> hardware_addresses;
};

// How a store is opened (OpenAnyStore, open_store.h). In every mode a store
// that holds no registry yet (no file, an empty file, a database without
// the registry's tables) reads as an empty registry, and one of something
// else, or of a newer schema version, is refused before anything is written
// to it. A store of an older version is read as it is; it is migrated, in
// one transaction, before a writer's first.
enum class OpenMode {
  // Reads only: nothing is created, migrated or written, and BeginWrite
  // fails.
  kRead,
  // Creates the registry where there is none (an SQLite file mode 0600 in
  // folders 0700; an empty file only when it is the caller's own and
  // private; a PostgreSQL database must exist), and migrates an older one.
  kWrite,
  // Writes into a registry that is there, migrating it as kWrite does;
  // where there is none, nothing is created, and the store stays an empty
  // one that writes nothing (for removals).
  kUpdate,
};

// The registry's rows, the one interface over both databases. Every method
// but Rollback runs inside a transaction the caller began (Transaction,
// below), and fails with an ErrorValue that names the store and never holds
// a password; its kind (error_value.h) tells a busy store, a damaged one
// and a lost connection apart. After a failure the caller rolls back: the
// transaction's writes are undone, and no row is half written.
//
// A write (InsertMachine, SetIdentity, InsertObservation) may only be
// queued, where the database takes statements in a pipeline: its failure
// (a label taken, a lost connection) is then reported by the next read or
// by Commit, and fails the transaction all the same. Ids are picked by the
// store, the highest so far plus one, so that a queued insert need not be
// waited for.
//
// Not for use by two threads at once; several processes may use one
// registry, each through its own store.
class Store {
 public:
  virtual ~Store() = default;

  // A write transaction that excludes every other writer from its start,
  // waiting for one under way (up to a minute), so that what is read inside
  // it still holds when it commits. Fails on a store opened kRead.
  virtual Result<void> BeginWrite() = 0;
  // A read transaction: one consistent view, which no writer waits for.
  virtual Result<void> BeginRead() = 0;
  // A read of one statement where the store fetches in bulk
  // (FetchesInBulk): the statement's own view, with no transaction around
  // it to begin and end, a round trip and more spared; a second statement
  // in it fails. Elsewhere the same as BeginRead.
  virtual Result<void> BeginReadOnce() = 0;
  // Fails, and then nothing of the transaction is kept, when it or a
  // queued write of it cannot be committed.
  virtual Result<void> Commit() = 0;
  // Never fails the caller: a failed rollback leaves the store as its last
  // commit anyway.
  virtual void Rollback() = 0;

  // The machine under `label`, or none.
  virtual Result<std::optional<MachineRow>> FindLabel(
      std::string_view label) = 0;
  // Every machine with an identifying element equal to one of `identity`
  // ignoring ASCII case, by id; none for an identity of no element.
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

  // Licences. A store of a schema older than the one that keeps them reads
  // as holding none. An id already taken, or a machine id of no machine,
  // fails (maybe only later, as above).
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

  // The service's tokens, audit log and answers kept for retries. A store of
  // a schema older than the one that keeps them reads as holding none.
  // A token name already taken fails (maybe only later, as above).
  virtual Result<void> InsertToken(const TokenRow& token) = 0;
  // The token of that digest, revoked or not, or none.
  virtual Result<std::optional<TokenRow>> FindToken(
      std::string_view digest) = 0;
  virtual Result<std::optional<TokenRow>> FindTokenNamed(
      std::string_view name) = 0;
  // Sets revoked_at; false, and nothing changed, when there is no such
  // token or it is revoked already.
  virtual Result<bool> RevokeToken(std::string_view name,
                                   std::string_view at) = 0;
  // By name.
  virtual Result<void> EachToken(
      const std::function<bool(const TokenRow&)>& visit) = 0;
  // Appends `row` (its id the next free one).
  virtual Result<void> InsertAudit(const AuditRow& row) = 0;
  // The rows of `at` from `since` on (all for ""), in id order.
  virtual Result<void> EachAuditSince(
      std::string_view since,
      const std::function<bool(const AuditRow&)>& visit) = 0;
  virtual Result<std::optional<IdempotentRow>> FindIdempotent(
      std::string_view token_name, std::string_view key) = 0;
  // Keeps `row`, in place of one of the same token and key.
  virtual Result<void> PutIdempotent(const IdempotentRow& row) = 0;
  // Drops the answers kept from before `before`.
  virtual Result<void> PruneIdempotent(std::string_view before) = 0;

  // The walks visit rows in id order until the visitor returns false; a
  // failure midway comes after the rows visited so far. A visitor may call
  // the store's lookups, not another walk.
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
  // Licences in the order they were issued (issued_at, then licence_id).
  virtual Result<void> EachLicence(
      const std::function<bool(const LicenceRow&)>& visit) = 0;
  virtual Result<void> EachLicenceOf(
      int64_t machine_id,
      const std::function<bool(const LicenceRow&)>& visit) = 0;
  virtual Result<std::optional<MachineRow>> FindMachine(int64_t id) = 0;
  // In id order, every machine under one of `keys.labels` or with a
  // product identifier or hardware address equal, ignoring ASCII case, to
  // one of those of `keys`, each with its latest observation: all that
  // FindLabel, FindSharing and LastObservation would answer for those keys,
  // at once.
  virtual Result<void> EachMachineFor(
      const LookupKeys& keys,
      const std::function<bool(
          const MachineRow&, const std::optional<ObservationRow>&)>& visit) = 0;
  // Whether one EachMachineFor costs less than the lookups it stands for,
  // made one at a time: where each is a round trip to a server.
  virtual bool FetchesInBulk() const = 0;
  // No machine, no observation and no licence.
  virtual Result<bool> Empty() = 0;
  // Around the inserts of an import into an empty registry, in its write
  // transaction: what checks each row as it comes (indexes, constraints)
  // may be set aside at BeginLoad and made again at EndLoad over all the
  // rows at once. A row those checks refuse (a label or id twice, an
  // observation of no machine) then fails EndLoad, and the commit with it.
  virtual Result<void> BeginLoad() = 0;
  virtual Result<void> EndLoad() = 0;
  // After many rows were written (EndLoad does so itself): the database's
  // statistics of the tables brought up to date where it plans by them
  // (PostgreSQL), so that the lookups right after are planned for the
  // tables as they now are.
  virtual Result<void> Analyze() = 0;
};

// Opens the store for one transaction at a time; undoes an open transaction
// when it goes.
class Transaction {
 public:
  static Result<Transaction> Write(Store& store);
  static Result<Transaction> Read(Store& store);
  static Result<Transaction> ReadOnce(Store& store);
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
