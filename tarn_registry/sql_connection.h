#ifndef TARN_TARN_REGISTRY_SQL_CONNECTION_H_
#define TARN_TARN_REGISTRY_SQL_CONNECTION_H_

// One connection to an SQL database, as the registry's store uses it: the
// seam between the registry's logic, written once over it (sql_store.h),
// and a database's client library (sqlite_connection.h, pg_connection.h).
// Nothing of the registry is in it.
//
// Statements are numbered: the caller gives the text of each once
// (SetStatements), and the connection prepares a statement on its first
// use. Parameters are written $1 to $N, in both databases.
//
// Failures are ErrorValues naming the database, never a password, of kind
// kBusy, kCorrupt, kConnectionLost, kNoSpace or kNotFound where the database
// says so; kBusy too for a wait that ran out of its bound (StoreBound).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/base/error_value.h"
#include "utils/base/function_ref.h"

namespace tarn::registry {

using utils::Result;

// The parameters of one statement, $1 to $N in order. They are views: what
// they show must outlive the call they are passed to.
class SqlParams {
 public:
  // The lists are one-dimensional arrays, for `= ANY($N)`, where the
  // database has arrays (PostgreSQL); elsewhere a statement given one fails.
  enum class Type : uint8_t { kBytes, kText, kInt, kBytesList, kTextList };
  struct Param {
    Type type = Type::kBytes;
    bool null = false;
    int64_t number = 0;
    std::string_view bytes;
    std::span<const std::string> list;
  };
  static constexpr size_t kMax = 12;

  SqlParams& Bytes(std::string_view bytes) {
    return Add({Type::kBytes, false, 0, bytes, {}});
  }
  SqlParams& Text(std::string_view text) {
    return Add({Type::kText, false, 0, text, {}});
  }
  SqlParams& OptionalBytes(const std::optional<std::string>& bytes) {
    return Add(
        {Type::kBytes, !bytes, 0, bytes ? *bytes : std::string_view(), {}});
  }
  SqlParams& OptionalText(const std::optional<std::string>& text) {
    return Add({Type::kText, !text, 0, text ? *text : std::string_view(), {}});
  }
  SqlParams& Int(int64_t number) {
    return Add({Type::kInt, false, number, {}, {}});
  }
  SqlParams& BytesList(std::span<const std::string> list) {
    return Add({Type::kBytesList, false, 0, {}, list});
  }
  SqlParams& TextList(std::span<const std::string> list) {
    return Add({Type::kTextList, false, 0, {}, list});
  }
  SqlParams& OptionalInt(std::optional<int64_t> number) {
    return Add({Type::kInt, !number, number.value_or(0), {}, {}});
  }

  std::span<const Param> all() const { return {params_.data(), size_}; }

 private:
  SqlParams& Add(const Param& param) {
    // More is a fault of the statement's caller, never of input.
    if (size_ == kMax) std::abort();
    params_[size_++] = param;
    return *this;
  }
  std::array<Param, kMax> params_{};
  size_t size_ = 0;
};

// The row a visit is at; valid for that call only. Columns count from 0.
class SqlRow {
 public:
  virtual bool Null(int column) const = 0;
  virtual std::string Bytes(int column) const = 0;
  virtual int64_t Int(int column) const = 0;
  std::optional<std::string> OptionalBytes(int column) const {
    if (Null(column)) return std::nullopt;
    return Bytes(column);
  }

 protected:
  ~SqlRow() = default;
};

// Called for each row of a result in turn until it returns false.
using RowVisitor = utils::FunctionRef<bool(const SqlRow&)>;

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;

  // The texts of statements 0 to N - 1. Statements prepared for earlier
  // texts are dropped, and made again on next use.
  virtual void SetStatements(std::vector<std::string> texts) = 0;

  // Runs statement `id` and visits its rows. Fails with the first failure
  // of the writes queued before it, which go to the database with it.
  virtual Result<void> Query(size_t id, const SqlParams& params,
                             RowVisitor row) = 0;
  // Runs statement `id` for what it writes. Where the database can
  // pipeline statements (PostgreSQL), it is only queued: a failure of it
  // is reported by the next Query, Exec or Commit, and fails the
  // transaction. Elsewhere it runs now and fails here.
  virtual Result<void> Queue(size_t id, const SqlParams& params) = 0;
  // Inserts `count` rows into `columns` (comma-joined) of `table` in one
  // bulk transfer, the values of row i set by `row(i, params)` in the
  // columns' order. The rows are sent now; the database may still be
  // storing them when this returns, and a failure of theirs is reported by
  // the next call, which waits for them (or by this one, where the database
  // refused them already). The next rows for the same table and columns go
  // on in the same transfer. Only where the database has one (PostgreSQL's
  // COPY; SqlDialect::copies); elsewhere it fails.
  // `emptied`: the table was emptied in this transaction, so that the rows
  // may go in as seen by every later transaction (PostgreSQL's FREEZE,
  // which spares each row a later visit).
  virtual Result<void> CopyRows(
      std::string_view table, std::string_view columns, size_t count,
      utils::FunctionRef<void(size_t, SqlParams&)> row, bool emptied) = 0;
  // Runs statements of fixed text without parameters now (a schema
  // change, a setting), visiting the rows of the last if `row` is given.
  virtual Result<void> Exec(std::string_view sql, RowVisitor row = {}) = 0;

  // A read transaction sees one snapshot of the database. A write
  // transaction writes; it excludes other writers only where the database
  // does so by itself (SQLite), and elsewhere the caller takes its lock.
  virtual Result<void> Begin(bool write) = 0;
  // A read of one statement, in that statement's own view where the
  // database spares the transaction around it (PostgreSQL); a second
  // statement before Commit then fails. Elsewhere Begin(false).
  virtual Result<void> BeginOnce() = 0;
  // Fails, and leaves the transaction undone, when a queued write failed.
  virtual Result<void> Commit() = 0;
  // Never fails the caller: a failed rollback leaves the database as its
  // last commit anyway. Does nothing outside a transaction.
  virtual void Rollback() = 0;

  // Thread-safe: the call under way, and every later one, fail soon, of
  // kind kBusy; the transaction under way is undone (by the database, once
  // it sees the connection go, where it is a server). The connection is
  // then to be closed.
  virtual void Cancel() = 0;

  // "<the database's name>: <why>", for refusals of the caller's own.
  virtual utils::ErrorValue Refusal(std::string_view why) const = 0;
};

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_SQL_CONNECTION_H_
