#ifndef TARN_TARN_MACHINE_REGISTRYD_IDEMPOTENCY_H_
#define TARN_TARN_MACHINE_REGISTRYD_IDEMPOTENCY_H_

// Retries of a write spared by its Idempotency-Key: the answer to a key is
// kept in the store for 24 hours, deflated, in the write's own transaction,
// and a retry with the same key and request gets it again. A token's
// answers are kept up to a cap, past which the oldest are dropped: the key
// and the request's digest stay, so that a retry is still told apart from
// a new request. Shared by every loop.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "tarn_machine_registryd/clock.h"
#include "tarn_machine_registryd/http_server.h"
#include "tarn_machine_registryd/routes.h"
#include "tarn_registry/store.h"

namespace tarn::registryd {

// A write's key and the digest of what it asks.
struct Retry {
  std::optional<std::string> key;  // none: nothing kept
  std::string digest;
  // Whether the write is done again where its answer was dropped: only
  // where doing it twice records nothing twice.
  bool redone_when_dropped = false;
};

// The key of `request` to `route`, or the 400 refusing one that is not 1
// to 255 printable ASCII characters.
std::variant<Retry, http::Response> RetryOf(const http::Request& request,
                                            RouteId route);

class Idempotency {
 public:
  // How long an answer is kept for a retry.
  static constexpr int64_t kKeptFor = 24 * 3600;
  // The bytes of a token's kept answers, as stored, by default.
  static constexpr int64_t kDefaultCap = 16 << 20;

  // `cap`: the bytes of each token's answers kept.
  Idempotency(const Clock& clock, int64_t cap) : clock_(clock), cap_(cap) {}

  // Inside the write's transaction: the answer kept for the caller's key,
  // marked Idempotent-Replayed; 422 where the key was used for another
  // request; 409 where its answer was dropped and the write is not one
  // redone; none where the write is to be done.
  utils::Result<std::optional<http::Response>> Replay(
      registry::Store& store, const std::string& token_name,
      const Retry& retry) const;

  // Keeps `response` for the key, where there is one, and drops those of
  // the token past its cap; now and then drops the answers past their
  // time. In the write's transaction.
  utils::Result<void> Keep(registry::Store& store,
                           const std::string& token_name, const Retry& retry,
                           const http::Response& response);

 private:
  static constexpr auto kPruneEvery = std::chrono::minutes(10);
  // The stamp of kKeptFor seconds ago.
  std::string WindowStart() const;

  const Clock& clock_;
  const int64_t cap_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point pruned_at_;
};

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_IDEMPOTENCY_H_
