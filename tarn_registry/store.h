#ifndef TARN_TARN_REGISTRY_STORE_H_
#define TARN_TARN_REGISTRY_STORE_H_

// Where the registry keeps its machines and their observations: the whole
// contract of a store, whichever database is behind it (sql_store.h writes
// it once for SQLite and PostgreSQL), in parts by role, each stated in its
// own header: the rows and the rules all parts keep (store_rows.h), the
// decision's rows (decision_rows.h), licences (licence_rows.h), the
// service's rows (service_rows.h), walks (store_walks.h), and here loading
// and transactions. The decision never sees a store; the registry
// (registry.h) reads what the decision needs through its part and writes
// what it decided.

#include <chrono>
#include <cstdint>

#include "tarn_registry/decision_rows.h"
#include "tarn_registry/licence_rows.h"
#include "tarn_registry/service_rows.h"
#include "tarn_registry/store_rows.h"
#include "tarn_registry/store_walks.h"

namespace tarn::registry {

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

// How long a store waits on its database: a lock, an answer, a connection.
// Zero is the store's own, long enough for a person's command (a writer
// waits up to a minute for another, a PostgreSQL connection up to
// kDefaultConnectTimeout seconds for the server, an answer for as long as
// the server takes); a service gives one of seconds, and a call that runs
// out fails of kind kBusy.
struct StoreBound {
  std::chrono::milliseconds wait{0};
};

// The transactions every other part runs in (Transaction, below, holds
// one).
class Transactions {
 public:
  virtual ~Transactions() = default;

  // A write transaction that excludes every other writer from its start,
  // waiting for one under way (up to a minute), so that what is read inside
  // it still holds when it commits. Fails on a store opened kRead.
  virtual Result<void> BeginWrite() = 0;
  // A read transaction: one consistent view, which no writer waits for.
  virtual Result<void> BeginRead() = 0;
  // A read of one statement where the store fetches in bulk
  // (BatchRows::FetchesInBulk): the statement's own view, with no
  // transaction around it to begin and end, a round trip and more spared;
  // a second statement in it fails. Elsewhere the same as BeginRead.
  virtual Result<void> BeginReadOnce() = 0;
  // Fails, and then nothing of the transaction is kept, when it or a
  // queued write of it cannot be committed.
  virtual Result<void> Commit() = 0;
  // Never fails the caller: a failed rollback leaves the store as its last
  // commit anyway.
  virtual void Rollback() = 0;
  // A write transaction of its own that writes what is there already (the
  // registry's mark) and commits: whether the store can write now, of kind
  // kNoSpace where it cannot for want of space. Outside any transaction.
  virtual Result<void> ProbeWrite() = 0;
  // From any thread, while the store is open: the call under way and every
  // later one fail soon, of kind kBusy, and what the transaction under way
  // wrote is undone. The store is then to be closed.
  virtual void Cancel() = 0;
};

// An import into an empty registry, and what comes after many rows.
class Loading {
 public:
  virtual ~Loading() = default;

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

// The registry's rows, the one interface over both databases: every part.
class Store : public Transactions,
              public BatchRows,
              public LicenceRows,
              public ServiceRows,
              public Walks,
              public Loading {};

// Opens the store for one transaction at a time; undoes an open transaction
// when it goes.
class Transaction {
 public:
  static Result<Transaction> Write(Transactions& store);
  static Result<Transaction> Read(Transactions& store);
  static Result<Transaction> ReadOnce(Transactions& store);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> Commit();

 private:
  explicit Transaction(Transactions* store) : store_(store) {}
  Transactions* store_;
};

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_STORE_H_
