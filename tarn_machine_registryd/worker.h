#ifndef TARN_TARN_MACHINE_REGISTRYD_WORKER_H_
#define TARN_TARN_MACHINE_REGISTRYD_WORKER_H_

// What one loop of the service holds for itself: its store connection,
// opened when first needed and again after it is lost, and its key ring
// (a ring is for one thread).

#include <functional>
#include <memory>
#include <string_view>

#include "tarn_machine_registryd/http_server.h"
#include "tarn_machine_registryd/metrics.h"
#include "tarn_open/key_ring.h"
#include "tarn_registry/store.h"

namespace tarn::registryd {

// Opens a store connection for one loop.
using StoreFactory =
    std::function<utils::Result<std::unique_ptr<registry::Store>>()>;

class Worker {
 public:
  // `metrics` may be null.
  Worker(StoreFactory open, KeyRing ring, http::Metrics* metrics)
      : open_(std::move(open)), ring_(std::move(ring)), metrics_(metrics) {}

  // The store, opened now where there is none.
  utils::Result<registry::Store*> Store();
  KeyRing& ring() { return ring_; }

  // The answer to a failure of the store: 503 with Retry-After when it
  // cannot be reached (the connection is then dropped, to be opened
  // again), else 500.
  http::Response Failed(const utils::ErrorValue& error);

 private:
  StoreFactory open_;
  std::unique_ptr<registry::Store> store_;
  KeyRing ring_;
  http::Metrics* metrics_;
};

// Writes "request ID: MESSAGE" to the error log.
void LogFailure(std::string_view request_id, std::string_view message);

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_WORKER_H_
