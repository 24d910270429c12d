#ifndef TARN_TARN_MACHINE_REGISTRYD_SERVICE_H_
#define TARN_TARN_MACHINE_REGISTRYD_SERVICE_H_

// The registry over HTTP: each request's route, token and body checked,
// then the registry's own operations in their own transactions, on a
// store connection of the worker's own.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tarn_licence/signing.h"
#include "tarn_machine_registry/format.h"
#include "tarn_machine_registryd/http_server.h"
#include "tarn_machine_registryd/metrics.h"
#include "tarn_machine_registryd/rate_limit.h"
#include "tarn_open/key_ring.h"
#include "tarn_registry/decision.h"
#include "tarn_registry/store.h"
#include "tarn_registry/tokens.h"

namespace tarn::registryd {

struct ServiceOptions {
  std::string db;                      // a path or a URI, as the tool takes
  std::vector<std::string> key_files;  // empty: the deployment's setting
  registry::Match match = registry::Match::kAny;
  // Requests a second per token after a burst of twice as many.
  double rate = 100;
  // Attempts a second per client address with a token not known.
  double guess_rate = 5;
  // How long a token read from the store is trusted before it is read
  // again: a revocation takes effect within it.
  std::chrono::milliseconds token_ttl{1000};
  // Proxies whose X-Forwarded-For names the client (ClientAddress).
  std::vector<std::string> trusted_proxies;
};

class Service {
 public:
  // Fails when no key loads; the store is opened by the first request
  // (and again after it is lost), so that the daemon starts without it.
  // `signing_key` may be null: no licence is then issued, nor the list of
  // revocations signed.
  static utils::Result<std::unique_ptr<Service>> Create(
      ServiceOptions options, std::shared_ptr<licence::PrivateKey> signing_key,
      http::Metrics* metrics);

  // A handler for one of the server's loops, holding a worker of its own;
  // several loops run at once.
  // On PostgreSQL the checks that arrive together are read together, in
  // one statement: one round trip for all. None when no key loads.
  std::unique_ptr<http::LoopHandler> NewLoop();

 private:
  struct Worker {
    std::unique_ptr<registry::Store> store;
    KeyRing ring;
  };
  class Loop;
  struct PendingCheck;
  struct Caller {
    std::string token_name = "-";
    registry::Scopes scopes = 0;
  };
  struct CachedToken {
    registry::TokenRow row;
    std::chrono::steady_clock::time_point read_at;
  };

  Service(ServiceOptions options,
          std::shared_ptr<licence::PrivateKey> signing_key,
          http::Metrics* metrics);

  std::unique_ptr<Worker> Checkout();
  void Return(std::unique_ptr<Worker> worker);
  // The worker's store, opened now where it has none.
  utils::Result<registry::Store*> StoreOf(Worker& worker);

  // The answer to `request`; or none when `loop` took `later` to answer
  // it in its Flush (a check, on a store read in bulk).
  std::optional<http::Response> Answer(const http::Request& request,
                                       Worker& worker, Loop* loop,
                                       http::Reply* later);
  // Decides the checks' codes together, in one read.
  utils::Result<void> CheckTogether(
      Worker& worker, std::span<registry_tool::CodeReport* const> codes);
  // The caller of `request`, or the answer refusing it.
  std::variant<Caller, http::Response> Authenticate(
      const http::Request& request, Worker& worker);
  // A failure of the store: 503 when it cannot be reached (the worker's
  // connection then dropped, to be opened again), else 500.
  http::Response StoreFailure(const utils::ErrorValue& error, Worker& worker);

  ServiceOptions options_;
  std::shared_ptr<licence::PrivateKey> signing_key_;
  http::Metrics* metrics_;
  RateLimiter per_token_;
  RateLimiter per_address_;

  std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> idle_;
  std::unordered_map<std::string, CachedToken> tokens_;  // by digest
  std::chrono::steady_clock::time_point pruned_at_;
};

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_SERVICE_H_
