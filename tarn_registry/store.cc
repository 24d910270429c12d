#include "tarn_registry/store.h"

#include <utility>

namespace tarn::registry {

Result<Transaction> Transaction::Write(Store& store) {
  if (auto began = store.BeginWrite(); !began) {
    return std::unexpected(began.error());
  }
  return Transaction(&store);
}

Result<Transaction> Transaction::Read(Store& store) {
  if (auto began = store.BeginRead(); !began) {
    return std::unexpected(began.error());
  }
  return Transaction(&store);
}

Transaction::Transaction(Transaction&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)) {}

Transaction::~Transaction() {
  if (store_ != nullptr) store_->Rollback();
}

Result<void> Transaction::Commit() {
  Store* store = std::exchange(store_, nullptr);
  auto committed = store->Commit();
  if (!committed) store->Rollback();
  return committed;
}

}  // namespace tarn::registry
