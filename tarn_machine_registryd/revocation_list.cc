#include "tarn_machine_registryd/revocation_list.h"

#include "tarn_registry/desk.h"

namespace tarn::registryd {

std::optional<registry::SignedList> RevocationList::Kept(
    const registry::RevokedMark& mark, int64_t now) const {
  std::lock_guard lock(mutex_);
  if (!signed_ || signed_->mark != mark) return std::nullopt;
  const std::optional<int64_t>& changes = signed_->list.next_change;
  if (changes && now >= *changes) return std::nullopt;
  return signed_->list;
}

utils::Result<registry::SignedList> RevocationList::Current(
    registry::Store& store, const licence::PrivateKey& key, int64_t now) {
  auto read_mark = [&]() -> utils::Result<registry::RevokedMark> {
    TARN_ASSIGN_OR_RETURN(registry::Transaction read,
                          registry::Transaction::ReadOnce(store));
    TARN_ASSIGN_OR_RETURN(registry::RevokedMark mark, store.Revoked());
    TARN_RETURN_IF_ERROR(read.Commit());
    return mark;
  };
  TARN_ASSIGN_OR_RETURN(const registry::RevokedMark mark, read_mark());
  if (auto kept = Kept(mark, now)) return std::move(*kept);
  std::lock_guard signing(signing_);
  if (auto kept = Kept(mark, now)) return std::move(*kept);
  // The list is read after its mark: it holds at least what the mark
  // counts, so a revocation between the two is signed again next time,
  // never left out.
  TARN_ASSIGN_OR_RETURN(registry::SignedList list,
                        registry::SignedRevocations(store, key, now));
  std::lock_guard lock(mutex_);
  signed_ = Signed{mark, list};
  return list;
}

}  // namespace tarn::registryd
