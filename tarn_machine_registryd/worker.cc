/*
 * Gives one loop its store connection and turns store failures into HTTP answers. Store opens the
 * connection on demand and keeps it in store_, whose deleter also carries the watch; Read borrows
 * it and replaces it once if it proves dead. Failed decides whether to keep, drop or reopen it,
 * and picks 503 or 500.
 */
#include "tarn_machine_registryd/worker.h"

#include <string>

#include "utils/log/logger.h"

namespace tarn::registryd {

namespace {

http::Response TryAgain(http::Response response) {
  response.headers.emplace_back("Retry-After", "1");
  return response;
}

}  // namespace

bool TryLater(utils::ErrorKind kind) {
  switch (kind) {
    case utils::ErrorKind::kBusy:
    case utils::ErrorKind::kConnectionLost:
    case utils::ErrorKind::kNoSpace:
      return true;
    case utils::ErrorKind::kFailed:
    case utils::ErrorKind::kNotFound:
    case utils::ErrorKind::kCorrupt:
      return false;
  }
  // Reached only by a value that no case names; without a default, a compiler can warn of an
  // enumerator left out.
  return false;
}

utils::Result<registry::Store*> Worker::Store() {
  if (store_) return store_.get();
  StoreWatch* watch = store_.get_deleter().watch;
  const utils::ErrorValue stopping{"the daemon is stopping",
                                   utils::ErrorKind::kBusy};
  if (watch && watch->stopped()) return std::unexpected(stopping);
  TARN_ASSIGN_OR_RETURN(std::unique_ptr<registry::Store> opened, open_());
  // The watch may stop while open_ runs. A refused store still belongs to `opened`, whose plain
  // deleter closes it without calling Closed.
  if (watch && !watch->Opened(opened.get())) return std::unexpected(stopping);
  store_.reset(opened.release());
  return store_.get();
}

utils::Result<void> Worker::Read(
    utils::FunctionRef<utils::Result<void>(registry::Store&)> read) {
  TARN_ASSIGN_OR_RETURN(registry::Store * store, Store());
  auto done = read(*store);
  if (done || done.error().kind != utils::ErrorKind::kConnectionLost) {
    return done;
  }
  // Without this, Store would hand back the dead connection. `read` then starts over, so it must
  // bear running twice.
  store_.reset();
  TARN_ASSIGN_OR_RETURN(store, Store());
  return read(*store);
}

http::Response Worker::Failed(const utils::ErrorValue& error) {
  if (metrics_) metrics_->CountStoreError();
  // A full disk leaves the connection sound, and its close would write
  // (an SQLite checkpoint): it is kept.
  if (error.kind == utils::ErrorKind::kNoSpace) {
    if (StoreWatch* watch = store_.get_deleter().watch) {
      watch->WriteFailedForSpace();
    }
    return TryAgain(
        http::ErrorResponse(503, "store_cannot_write",
                            "the registry's store cannot write for now"));
  }
  // Whatever else failed, the connection starts again; where it cannot, or
  // the failure says the store may serve again soon, the client may retry.
  const bool had_store = store_ != nullptr;
  store_.reset();
  // Store is tried only after a failure such as kCorrupt on an open store: if it reopens, the
  // answer is 500, else 503. After kBusy nothing is opened here.
  if (TryLater(error.kind) || !had_store || !Store()) {
    store_.reset();
    return TryAgain(http::ErrorResponse(
        503, "store_unavailable", "the registry's store cannot be reached"));
  }
  return http::ErrorResponse(500, "store_failed",
                             "the registry's store failed");
}

void LogFailure(std::string_view request_id, std::string_view message) {
  utils::log::Error("request " + std::string(request_id) + ":", message);
}

}  // namespace tarn::registryd
