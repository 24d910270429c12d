#include "tarn_registry/pg_connection.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "tarn_registry/libpq.h"
#include "tarn_registry/pg_errors.h"
#include "tarn_registry/pg_wait.h"
#include "tarn_registry/pg_wire.h"
#include "utils/base/scoped.h"
#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

void Finish(PGconn* connection) { Pq().PQfinish(connection); }
void FreeOptions(PQconninfoOption* options) { Pq().PQconninfoFree(options); }

using ConnectionHandle = utils::CHandle<PGconn, Finish>;
using Options = utils::CHandle<PQconninfoOption, FreeOptions>;

// Statements queued without reading their results before the connection
// waits for them.
constexpr size_t kMaxQueued = 64;

class Connection final : public SqlConnection {
 public:
  Connection(ConnectionHandle connection, std::string where,
             std::string password, std::chrono::milliseconds bound)
      : connection_(std::move(connection)),
        errors_(std::move(where), std::move(password)),
        wait_(bound) {}

  PGconn* conn() const { return connection_.get(); }

  void SetStatements(std::vector<std::string> texts) override {
    texts_ = std::move(texts);
    prepared_.assign(texts_.size(), false);
  }

  Result<void> Query(size_t id, const SqlParams& params,
                     RowVisitor row) override {
    TARN_RETURN_IF_ERROR(TakeOnce());
    TARN_RETURN_IF_ERROR(FinishCopy());
    TARN_RETURN_IF_ERROR(Send(id, params));
    TARN_ASSIGN_OR_RETURN(PgResult result, Wait());
    Visit(result.get(), row);
    return {};
  }

  Result<void> Queue(size_t id, const SqlParams& params) override {
    TARN_RETURN_IF_ERROR(NotReading());
    TARN_RETURN_IF_ERROR(TakeOnce());
    TARN_RETURN_IF_ERROR(FinishCopy());
    TARN_RETURN_IF_ERROR(Send(id, params));
    // Bounded, so that neither side's socket buffer fills while the other
    // waits for it to be read.
    if (sent_.size() >= kMaxQueued) TARN_RETURN_IF_ERROR(Wait());
    return {};
  }

  // COPY is not taken in a pipeline: the pipeline is read to its end, left
  // for the copy, and entered again once the copy's result is read. The
  // copy is left open, and rows for the same table go on in it, until the
  // connection is next used otherwise (FinishCopy): a load is one copy per
  // table, fed as its lines are read, not one per batch.
  Result<void> CopyRows(std::string_view table, std::string_view columns,
                        size_t count,
                        utils::FunctionRef<void(size_t, SqlParams&)> row,
                        bool emptied) override {
    if (count == 0) return {};
    TARN_RETURN_IF_ERROR(NotReading());
    TARN_RETURN_IF_ERROR(TakeOnce());
    std::string sql = "COPY " + std::string(table) + " (" +
                      std::string(columns) + ") FROM STDIN (FORMAT binary" +
                      (emptied ? ", FREEZE)" : ")");
    if (sql != copy_sql_) {
      TARN_RETURN_IF_ERROR(FinishCopy());
      if (!sent_.empty()) TARN_RETURN_IF_ERROR(Wait());
      SkipDeferred();
      if (!Pq().PQexitPipelineMode(conn())) {
        return std::unexpected(Failure(nullptr));
      }
      if (auto started = StartCopy(std::move(sql)); !started) {
        if (!EnterPipeline()) return std::unexpected(Failure(nullptr));
        return started;
      }
    }
    return CopyMore(count, row);
  }

  Result<void> Exec(std::string_view sql, RowVisitor row = {}) override {
    TARN_RETURN_IF_ERROR(TakeOnce());
    TARN_RETURN_IF_ERROR(FinishCopy());
    TARN_RETURN_IF_ERROR(SendText(sql));
    TARN_ASSIGN_OR_RETURN(PgResult result, Wait());
    Visit(result.get(), row);
    return {};
  }

  // Queued: its failure, if any, comes with the first statement after it.
  // Read committed for a writer, so that each statement after its lock
  // sees every commit made before the lock was granted; a snapshot taken
  // at BEGIN would not.
  Result<void> Begin(bool write) override {
    TARN_RETURN_IF_ERROR(FinishCopy());
    read_ = write ? Read::kNo : Read::kTransaction;
    return SendText(write ? "BEGIN ISOLATION LEVEL READ COMMITTED"
                          : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  }

  // No BEGIN: a statement sent alone, with its sync, runs in a transaction
  // of its own, which ends once it is answered.
  Result<void> BeginOnce() override {
    TARN_RETURN_IF_ERROR(FinishCopy());
    read_ = Read::kOnce;
    return {};
  }

  // A read transaction whose reads are all answered has nothing left to
  // lose: its COMMIT is sent, and its result read with the next statement's,
  // so that a read costs one round trip, not two.
  Result<void> Commit() override {
    TARN_RETURN_IF_ERROR(FinishCopy());
    const Read read = std::exchange(read_, Read::kNo);
    if (read == Read::kOnce || read == Read::kOnceTaken) return {};
    if (sent_.empty() &&
        (deferred_ > 0 || Pq().PQtransactionStatus(conn()) == PQTRANS_IDLE)) {
      return {};
    }
    const bool only_text =
        std::all_of(sent_.begin(), sent_.end(), [](int id) { return id < 0; });
    if (read == Read::kTransaction && only_text) {
      TARN_RETURN_IF_ERROR(SendText("COMMIT"));
      if (!Pq().PQpipelineSync(conn())) {
        return std::unexpected(Failure(nullptr));
      }
      sent_.clear();
      ++deferred_;
      return {};
    }
    // A write's statements are read back before its COMMIT is sent: given
    // up on while they wait (a lock, a stopped server, a SIGTERM), the
    // connection must leave the server no COMMIT to run once they are done,
    // for the write answered as not made.
    if (!sent_.empty()) TARN_RETURN_IF_ERROR(Wait());
    TARN_RETURN_IF_ERROR(SendText("COMMIT"));
    TARN_ASSIGN_OR_RETURN(PgResult committed, Wait());
    // A transaction with a failed statement in it rolls back on COMMIT.
    if (std::string_view(Pq().PQcmdStatus(committed.get())) != "COMMIT") {
      return std::unexpected(Refusal("the transaction was rolled back"));
    }
    return {};
  }

  void Rollback() override {
    (void)FinishCopy();
    SkipDeferred();
    read_ = Read::kNo;
    if (Pq().PQstatus(conn()) == CONNECTION_OK &&
        (!sent_.empty() || Pq().PQtransactionStatus(conn()) != PQTRANS_IDLE)) {
      (void)Exec("ROLLBACK");
    }
  }

  void Cancel() override { wait_.Cancel(); }

  utils::ErrorValue Refusal(std::string_view why) const override {
    return errors_.Refusal(why);
  }

  // Once the connection was given up on (GiveUp), why: whatever libpq says
  // of the socket closed then.
  utils::ErrorValue Failure(const PGresult* result) const {
    if (!wait_.given_up().empty()) {
      utils::ErrorValue error = Refusal(wait_.given_up());
      error.kind = utils::ErrorKind::kBusy;
      return error;
    }
    return errors_.Failure(conn(), result);
  }

  bool EnterPipeline() { return Pq().PQenterPipelineMode(conn()) == 1; }

 private:
  void Visit(const PGresult* result, RowVisitor row) {
    if (!row) return;
    const int rows = Pq().PQntuples(result);
    for (int i = 0; i < rows; ++i) {
      if (!row(ResultRow(result, i))) return;
    }
  }

  Result<void> SendText(std::string_view sql) {
    TARN_RETURN_IF_ERROR(NotCancelled());
    const std::string text(sql);
    if (!Pq().PQsendQueryParams(conn(), text.c_str(), 0, nullptr, nullptr,
                                nullptr, nullptr, 1)) {
      return std::unexpected(Failure(nullptr));
    }
    sent_.push_back(-1);
    return {};
  }

  // Every parameter goes in binary form; a statement is prepared on its
  // first use, with the types of that use's parameters.
  Result<void> Send(size_t id, const SqlParams& params) {
    TARN_RETURN_IF_ERROR(NotCancelled());
    if (id >= texts_.size()) {
      return std::unexpected(
          Refusal("no statement " + std::to_string(id) + " was given"));
    }
    const std::string name = "tarn_" + std::to_string(id);
    if (!prepared_[id]) {
      const std::vector<Oid> types = ParamTypes(params);
      if (!Pq().PQsendPrepare(conn(), name.c_str(), texts_[id].c_str(),
                              static_cast<int>(types.size()), types.data())) {
        return std::unexpected(Failure(nullptr));
      }
      sent_.push_back(static_cast<int>(id));
      prepared_[id] = true;
    }
    const BinaryParams binary(params);
    if (!Pq().PQsendQueryPrepared(conn(), name.c_str(), binary.count(),
                                  binary.values(), binary.lengths(),
                                  binary.formats(), 1)) {
      return std::unexpected(Failure(nullptr));
    }
    sent_.push_back(-1);
    return {};
  }

  // One COPY in the binary format (pg_wire.h), sent in pieces of about
  // 64 KiB.
  Result<void> StartCopy(std::string sql) {
    if (!Pq().PQsendQuery(conn(), sql.c_str())) {
      return std::unexpected(Failure(nullptr));
    }
    PgResult started(Next());
    if (!started || Pq().PQresultStatus(started.get()) != PGRES_COPY_IN) {
      // Read to the end first: a connection lost shows only then.
      Drain();
      return std::unexpected(Failure(started.get()));
    }
    copy_sql_ = std::move(sql);
    copy_out_ = CopyHeader();
    return {};
  }

  Result<void> CopyMore(size_t count,
                        utils::FunctionRef<void(size_t, SqlParams&)> row) {
    for (size_t i = 0; i < count && copy_sent_; ++i) {
      SqlParams params;
      row(i, params);
      AppendCopyRow(copy_out_, params);
      if (copy_out_.size() >= (1u << 16)) SendCopyData();
    }
    // What is left goes now, so that the server is not kept waiting for it
    // while the caller reads the next rows.
    SendCopyData();
    copy_sent_ = copy_sent_ && Pq().PQflush(conn()) == 0;
    if (copy_sent_) return {};
    return FinishCopy();
  }

  void SendCopyData() {
    copy_sent_ = copy_sent_ &&
                 Pq().PQputCopyData(conn(), copy_out_.data(),
                                    static_cast<int>(copy_out_.size())) == 1;
    copy_out_.clear();
  }

  // Ends the copy under way, if any, reads its result, and enters the
  // pipeline again.
  Result<void> FinishCopy() {
    if (copy_sql_.empty()) return {};
    copy_sql_.clear();
    AppendCopyTrailer(copy_out_);
    SendCopyData();
    const bool sent = std::exchange(copy_sent_, true);
    const bool ended =
        Pq().PQputCopyEnd(conn(), sent ? nullptr : "not sent whole") == 1;
    PgResult done(Next());
    const bool ok = sent && ended && done &&
                    Pq().PQresultStatus(done.get()) == PGRES_COMMAND_OK;
    Drain();
    const bool entered = EnterPipeline();
    if (!ok) return std::unexpected(Failure(done.get()));
    if (!entered) return std::unexpected(Failure(nullptr));
    return {};
  }

  // A read's end is not waited for (Commit): a write queued in it would
  // fail unseen.
  Result<void> NotReading() const {
    if (read_ != Read::kNo) {
      return std::unexpected(Refusal("a read transaction writes nothing"));
    }
    return {};
  }

  // A read of one statement (BeginOnce) takes its first, and refuses any
  // other: it would see another view.
  Result<void> TakeOnce() {
    if (read_ == Read::kOnceTaken) {
      return std::unexpected(
          Refusal("a read of one statement was given a second"));
    }
    if (read_ == Read::kOnce) read_ = Read::kOnceTaken;
    return {};
  }

  // Reads the results of the read transactions' COMMITs sent and not read
  // (Commit): whatever they say, their reads were answered whole. A lost
  // connection shows in the next statement's results.
  void SkipDeferred() {
    for (; deferred_ > 0; --deferred_) {
      ToSync([](size_t, PgResult) {});
    }
  }

  // Reads a pipeline's results up to its sync, giving each to
  // `take(statement index, result)`. Each statement's results end in a
  // null; two in a row mean the connection is gone before the sync.
  template <typename Take>
  void ToSync(const Take& take) {
    bool after_end = false;
    size_t index = 0;
    for (;;) {
      PgResult result(Next());
      if (!result) {
        if (after_end) return;
        after_end = true;
        ++index;
        continue;
      }
      after_end = false;
      if (Pq().PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC) return;
      take(index, std::move(result));
    }
  }

  // Reads what is left of a statement's results outside the pipeline.
  void Drain() {
    while (PgResult rest{Next()}) {
    }
  }

  Result<void> NotCancelled() {
    if (!wait_.Usable(conn())) return std::unexpected(Failure(nullptr));
    return {};
  }

  PGresult* Next() { return wait_.Next(conn()); }

  // Ends the pipeline so far and reads every result in it: the last
  // statement's, or the first failure among them.
  Result<PgResult> Wait() {
    if (!Pq().PQpipelineSync(conn())) return std::unexpected(Failure(nullptr));
    SkipDeferred();
    PgResult last, failed;
    ToSync([&](size_t index, PgResult result) {
      const ExecStatusType status = Pq().PQresultStatus(result.get());
      const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
      // A statement prepared in a failed pipeline was never made.
      if (!ok && index < sent_.size() && sent_[index] >= 0) {
        prepared_[static_cast<size_t>(sent_[index])] = false;
      }
      if (ok) {
        last = std::move(result);
      } else if (status != PGRES_PIPELINE_ABORTED && !failed) {
        failed = std::move(result);
      }
    });
    sent_.clear();
    if (failed) return std::unexpected(Failure(failed.get()));
    if (Pq().PQstatus(conn()) != CONNECTION_OK || !last) {
      return std::unexpected(Failure(nullptr));
    }
    return last;
  }

  ConnectionHandle connection_;
  PgErrors errors_;
  std::vector<std::string> texts_;
  std::vector<bool> prepared_;
  // Statements sent and not yet read back: the statement id of a
  // preparation, -1 for any other.
  std::vector<int> sent_;
  // A copy under way (outside the pipeline): its statement ("" when none),
  // the rows made and not yet sent, and whether all before them were sent.
  std::string copy_sql_;
  std::string copy_out_;
  bool copy_sent_ = true;
  // What kind of read is under way, until its end: a read transaction
  // (Begin(false)), or a read of one statement (BeginOnce) before or after
  // its statement.
  enum class Read { kNo, kTransaction, kOnce, kOnceTaken } read_ = Read::kNo;
  // Read transactions' COMMITs sent, each with its sync, and not yet read.
  size_t deferred_ = 0;
  PgWait wait_;
};

}  // namespace

Result<std::unique_ptr<SqlConnection>> OpenPgConnection(
    const std::string& conninfo, const char* application, StoreBound bound) {
  TARN_RETURN_IF_ERROR(LoadLibPq());
  // libpq's parse errors may quote the string, password and all.
  char* parse_error = nullptr;
  Options options(Pq().PQconninfoParse(conninfo.c_str(), &parse_error));
  Pq().PQfreemem(parse_error);
  if (!options) {
    return std::unexpected(utils::ErrorValue{
        "not a valid PostgreSQL connection URI (the URI is not shown: it "
        "may hold a password)"});
  }
  std::string password;
  for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val) password = o->val;
  }

  const PgConnectKeys keys(conninfo, application, bound.wait);
  ConnectionHandle handle(
      Pq().PQconnectdbParams(keys.keys(), keys.values(), 1));
  if (!handle) return std::unexpected(utils::ErrorValue{"out of memory"});
  if (const char* pass = Pq().PQpass(handle.get());
      pass != nullptr && password.empty()) {
    password = pass;
  }
  const std::string where = Where(handle.get());
  auto connection = std::make_unique<Connection>(
      std::move(handle), where, std::move(password), bound.wait);
  if (Pq().PQstatus(connection->conn()) != CONNECTION_OK) {
    return std::unexpected(connection->Refusal(
        "cannot connect: " + utils::QuoteForMessage(FirstLine(
                                 Pq().PQerrorMessage(connection->conn())))));
  }
  if (!connection->EnterPipeline()) {
    return std::unexpected(connection->Failure(nullptr));
  }
  return std::unique_ptr<SqlConnection>(std::move(connection));
}

}  // namespace tarn::registry
