#include "tarn_machine_registryd/store_watch.h"

#include <algorithm>

namespace tarn::registryd {

bool StoreWatch::Opened(registry::Store* store) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  open_.push_back(store);
  return true;
}

void StoreWatch::Closed(registry::Store* store) {
  std::lock_guard lock(mutex_);
  std::erase(open_, store);
}

// Under the lock: a store is not closed while it is cancelled.
void StoreWatch::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (registry::Store* store : open_) store->Cancel();
}

bool StoreWatch::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace tarn::registryd
