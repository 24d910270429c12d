#ifndef TARN_TARN_REGISTRY_SERVICE_ROWS_H_
#define TARN_TARN_REGISTRY_SERVICE_ROWS_H_

// The service's tokens, audit log and answers kept for retries. A store of
// a schema older than the one that keeps them reads as holding none. A
// token name already taken fails (maybe only later: store_rows.h, whose
// rules hold here too).

#include <functional>
#include <optional>
#include <string_view>

#include "tarn_registry/store_rows.h"

namespace tarn::registry {

class ServiceRows {
 public:
  virtual ~ServiceRows() = default;

  virtual Result<void> InsertToken(const TokenRow& token) = 0;
  // The token of that digest, revoked or not, or none.
  virtual Result<std::optional<TokenRow>> FindToken(
      std::string_view digest) = 0;
  virtual Result<std::optional<TokenRow>> FindTokenNamed(
      std::string_view name) = 0;
  // Sets revoked_at; false, and nothing changed, when there is no such
  // token or it is revoked already.
  virtual Result<bool> RevokeToken(std::string_view name,
                                   std::string_view at) = 0;
  // By name.
  virtual Result<void> EachToken(
      const std::function<bool(const TokenRow&)>& visit) = 0;
  // Appends `row` (its id the next free one).
  virtual Result<void> InsertAudit(const AuditRow& row) = 0;
  // The rows of `at` from `since` on (all for ""), in id order.
  virtual Result<void> EachAuditSince(
      std::string_view since,
      const std::function<bool(const AuditRow&)>& visit) = 0;
  virtual Result<std::optional<IdempotentRow>> FindIdempotent(
      std::string_view token_name, std::string_view key) = 0;
  // Keeps `row`, in place of one of the same token and key.
  virtual Result<void> PutIdempotent(const IdempotentRow& row) = 0;
  // Drops the answers kept from before `before`.
  virtual Result<void> PruneIdempotent(std::string_view before) = 0;
  // Drops the answers of the token beyond its newest `bytes` of them
  // (those kept first go first), keeping each one's key and digest as
  // AnswerForm::kDropped.
  virtual Result<void> CapIdempotent(std::string_view token_name,
                                     int64_t bytes) = 0;
};

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_SERVICE_ROWS_H_
