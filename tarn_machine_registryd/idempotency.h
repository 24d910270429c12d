#ifndef TARN_TARN_MACHINE_REGISTRYD_IDEMPOTENCY_H_
#define TARN_TARN_MACHINE_REGISTRYD_IDEMPOTENCY_H_

// Retries of a write spared by its Idempotency-Key: the answer to a key is
// kept in the store for 24 hours, in the write's own transaction, and a
// retry with the same key and request gets it again. Shared by every loop.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "tarn_machine_registryd/clock.h"
#include "tarn_machine_registryd/http_server.h"
#include "tarn_registry/store.h"

namespace tarn::registryd {

// A write's key and the digest of what it asks.
struct Retry {
  std::optional<std::string> key;  // none: nothing kept
  std::string digest;
};

// The key of `request`, or the 400 refusing one that is not 1 to 255
// printable ASCII characters.
std::variant<Retry, http::Response> RetryOf(const http::Request& request);

class Idempotency {
 public:
  // How long an answer is kept for a retry.
  static constexpr int64_t kKeptFor = 24 * 3600;

  explicit Idempotency(const Clock& clock) : clock_(clock) {}

  // Inside the write's transaction: the answer kept for the caller's key,
  // marked Idempotent-Replayed; 422 where the key was used for another
  // request; none where the write is to be done.
  utils::Result<std::optional<http::Response>> Replay(
      registry::Store& store, const std::string& token_name,
      const Retry& retry) const;

  // Keeps `response` for the key, where there is one, and now and then
  // drops the answers past their time; in the write's transaction.
  utils::Result<void> Keep(registry::Store& store,
                           const std::string& token_name, const Retry& retry,
                           const http::Response& response);

 private:
  static constexpr auto kPruneEvery = std::chrono::minutes(10);
  // The stamp of kKeptFor seconds ago.
  std::string WindowStart() const;

  const Clock& clock_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point pruned_at_;
};

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_IDEMPOTENCY_H_
