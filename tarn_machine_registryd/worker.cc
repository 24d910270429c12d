#include "tarn_machine_registryd/worker.h"

#include <string>

#include "utils/log/logger.h"

namespace tarn::registryd {
namespace {

bool Unreachable(const utils::ErrorValue& error) {
  return error.kind == utils::ErrorKind::kConnectionLost ||
         error.kind == utils::ErrorKind::kBusy;
}

}  // namespace

utils::Result<registry::Store*> Worker::Store() {
  if (!store_) {
    TARN_ASSIGN_OR_RETURN(store_, open_());
  }
  return store_.get();
}

http::Response Worker::Failed(const utils::ErrorValue& error) {
  if (metrics_) metrics_->CountStoreError();
  // Whatever failed, the connection starts again; where it cannot, or the
  // failure says the store went away, the client may retry.
  const bool had_store = store_ != nullptr;
  store_.reset();
  if (Unreachable(error) || !had_store || !Store()) {
    store_.reset();
    http::Response response = http::ErrorResponse(
        503, "store_unavailable", "the registry's store cannot be reached");
    response.headers.emplace_back("Retry-After", "1");
    return response;
  }
  return http::ErrorResponse(500, "store_failed",
                             "the registry's store failed");
}

void LogFailure(std::string_view request_id, std::string_view message) {
  utils::log::Error("request " + std::string(request_id) + ":", message);
}

}  // namespace tarn::registryd
