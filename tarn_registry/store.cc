/*
 * Ties a store's open transaction to one object's lifetime: store_ is non-null only while that
 * object still has to end it.
 */
#include "tarn_registry/store.h"

#include <utility>

namespace tarn::registry {

Result<Transaction> Transaction::Write(Transactions& store) {
  // A failed begin returns before any Transaction exists, so no rollback follows.
  TARN_RETURN_IF_ERROR(store.BeginWrite());
  return Transaction(&store);
}

Result<Transaction> Transaction::Read(Transactions& store) {
  TARN_RETURN_IF_ERROR(store.BeginRead());
  return Transaction(&store);
}

Result<Transaction> Transaction::ReadOnce(Transactions& store) {
  TARN_RETURN_IF_ERROR(store.BeginReadOnce());
  return Transaction(&store);
}

Transaction::Transaction(Transaction&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)) {}

Transaction::~Transaction() {
  if (store_ != nullptr) store_->Rollback();
}

Result<void> Transaction::Commit() {
  // Cleared first, so the destructor does not roll back again; Commit therefore may be called only
  // once.
  Transactions* store = std::exchange(store_, nullptr);
  auto committed = store->Commit();
  if (!committed) store->Rollback();
  return committed;
}

}  // namespace tarn::registry
