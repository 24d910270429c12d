#ifndef TARN_TARN_MACHINE_REGISTRYD_AUTH_H_
#define TARN_TARN_MACHINE_REGISTRYD_AUTH_H_

// Who a request's bearer token names, read from the store and trusted for
// a while after (a revocation takes effect within that while); a token the
// store does not know costs its client's address a guessing budget.
// Shared by every loop.

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tarn_machine_registryd/clock.h"
#include "tarn_machine_registryd/http_server.h"
#include "tarn_machine_registryd/metrics.h"
#include "tarn_machine_registryd/rate_limit.h"
#include "tarn_machine_registryd/worker.h"
#include "tarn_registry/tokens.h"

namespace tarn::registryd {

// The token a request came with: its name ("-" for none) and scopes.
struct Caller {
  std::string token_name = "-";
  registry::Scopes scopes = 0;
};

class Authenticator {
 public:
  // `metrics` may be null; `clock` outlives this.
  Authenticator(double guess_rate, std::chrono::milliseconds token_ttl,
                std::vector<std::string> trusted_proxies, const Clock& clock,
                http::Metrics* metrics)
      : per_address_(guess_rate, 2 * guess_rate),
        token_ttl_(token_ttl),
        trusted_proxies_(std::move(trusted_proxies)),
        clock_(clock),
        metrics_(metrics) {}

  // The caller of `request`, or the answer refusing it (401, 429, or the
  // store's failure), reading the token from `worker`'s store where its
  // cached row is stale or missing.
  std::variant<Caller, http::Response> Authenticate(
      const http::Request& request, Worker& worker);

 private:
  struct CachedToken {
    registry::TokenRow row;
    std::chrono::steady_clock::time_point read_at;
  };
  // The row of `digest` read from the store and cached, none where the
  // store does not know it, or the answer refusing the request.
  std::variant<std::optional<registry::TokenRow>, http::Response> Read(
      const http::Request& request, const std::string& digest, bool known,
      std::chrono::steady_clock::time_point now, Worker& worker);

  RateLimiter per_address_;
  const std::chrono::milliseconds token_ttl_;
  const std::vector<std::string> trusted_proxies_;
  const Clock& clock_;
  http::Metrics* metrics_;
  std::mutex mutex_;
  std::unordered_map<std::string, CachedToken> tokens_;  // by digest
};

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_AUTH_H_
