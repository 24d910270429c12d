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
#include "tarn_machine_registryd/store_watch.h"
#include "tarn_open/key_ring.h"
#include "tarn_registry/store.h"
#include "utils/base/function_ref.h"

namespace tarn::registryd {

// Opens a store connection for one loop.
using StoreFactory =
    std::function<utils::Result<std::unique_ptr<registry::Store>>()>;

// Whether a store failing of `kind` may serve again soon (503 with
// Retry-After): busy, out of time, gone, or out of space; any other
// failure is the store's own (500).
bool TryLater(utils::ErrorKind kind);

class Worker {
 public:
  // `metrics` and `watch` may be null.
  Worker(StoreFactory open, KeyRing ring, http::Metrics* metrics,
         StoreWatch* watch = nullptr)
      : open_(std::move(open)),
        ring_(std::move(ring)),
        metrics_(metrics),
        store_(nullptr, Closer{watch}) {}

  // The store, opened now where there is none; none once the watch is
  // stopped.
  utils::Result<registry::Store*> Store();
  // Runs `read`, which writes nothing, on the store; where it fails
  // because its connection is found dead (a server restarted since it was
  // opened), once more on a new connection.
  utils::Result<void> Read(
      utils::FunctionRef<utils::Result<void>(registry::Store&)> read);
  KeyRing& ring() { return ring_; }

  // The answer to a failure of the store: 503 with Retry-After where
  // TryLater (the connection is then dropped, to be opened again), else
  // 500. Never the store's own message.
  http::Response Failed(const utils::ErrorValue& error);

 private:
  // Closes a store, and tells the watch first.
  struct Closer {
    StoreWatch* watch;
    void operator()(registry::Store* store) const {
      if (watch) watch->Closed(store);
      delete store;
    }
  };

  StoreFactory open_;
  KeyRing ring_;
  http::Metrics* metrics_;
  std::unique_ptr<registry::Store, Closer> store_;
};

// Writes "request ID: MESSAGE" to the error log.
void LogFailure(std::string_view request_id, std::string_view message);

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_WORKER_H_
