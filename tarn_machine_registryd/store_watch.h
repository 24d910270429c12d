#ifndef TARN_TARN_MACHINE_REGISTRYD_STORE_WATCH_H_
#define TARN_TARN_MACHINE_REGISTRYD_STORE_WATCH_H_

// What the loops' store connections share: the stores open now, so that a
// stop (SIGTERM) cancels their calls under way, and whether a write failed
// for want of space since the store last showed it could write (/healthz).

#include <atomic>
#include <mutex>
#include <vector>

#include "tarn_registry/store.h"

namespace tarn::registryd {

class StoreWatch {
 public:
  // `store` is open from now until Closed. False once stopped: the store
  // is then to be closed unused.
  bool Opened(registry::Store* store);
  void Closed(registry::Store* store);
  // Cancels the calls under way on every open store, and makes Opened
  // refuse every store after.
  void Stop();
  bool stopped() const;

  void WriteFailedForSpace() { no_space_ = true; }
  void Wrote() { no_space_ = false; }
  bool writes_failing() const { return no_space_; }

 private:
  mutable std::mutex mutex_;
  std::vector<registry::Store*> open_;
  bool stopped_ = false;
  std::atomic<bool> no_space_{false};
};

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_STORE_WATCH_H_
