#include "tarn_machine_registryd/revocation_list.h"

#include "tarn_registry/desk.h"

namespace tarn::registryd {

std::optional<std::string> RevocationList::Kept(
    const registry::RevokedMark& mark) const {
  std::lock_guard lock(mutex_);
  if (!signed_ || signed_->mark != mark) return std::nullopt;
  return signed_->file;
}

utils::Result<std::string> RevocationList::Current(
    registry::Store& store, const licence::PrivateKey& key) {
  auto read_mark = [&]() -> utils::Result<registry::RevokedMark> {
    TARN_ASSIGN_OR_RETURN(registry::Transaction read,
                          registry::Transaction::ReadOnce(store));
    TARN_ASSIGN_OR_RETURN(registry::RevokedMark mark, store.Revoked());
    TARN_RETURN_IF_ERROR(read.Commit());
    return mark;
  };
  TARN_ASSIGN_OR_RETURN(const registry::RevokedMark mark, read_mark());
  if (auto kept = Kept(mark)) return std::move(*kept);
  std::lock_guard signing(signing_);
  if (auto kept = Kept(mark)) return std::move(*kept);
  // The list is read after its mark: it holds at least what the mark
  // counts, so a revocation between the two is signed again next time,
  // never left out.
  TARN_ASSIGN_OR_RETURN(std::string file,
                        registry::SignedRevocations(store, key));
  std::lock_guard lock(mutex_);
  signed_ = Signed{mark, file};
  return file;
}

}  // namespace tarn::registryd
