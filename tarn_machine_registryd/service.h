#ifndef TARN_TARN_MACHINE_REGISTRYD_SERVICE_H_
#define TARN_TARN_MACHINE_REGISTRYD_SERVICE_H_

// The registry over HTTP: what every loop shares (the token cache, the
// rate limits, the idempotency window, the signing key) and the making of
// each loop's handler (service_loop.h), which holds a store connection of
// its own.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tarn_licence/signing.h"
#include "tarn_machine_registryd/auth.h"
#include "tarn_machine_registryd/clock.h"
#include "tarn_machine_registryd/handlers.h"
#include "tarn_machine_registryd/http_server.h"
#include "tarn_machine_registryd/idempotency.h"
#include "tarn_machine_registryd/metrics.h"
#include "tarn_machine_registryd/rate_limit.h"
#include "tarn_machine_registryd/store_watch.h"
#include "tarn_machine_registryd/worker.h"
#include "tarn_registry/decision.h"

namespace tarn::registryd {

class ServiceLoop;

struct ServiceOptions {
  std::vector<std::string> key_files;  // empty: the deployment's setting
  registry::Match match = registry::Match::kAny;
  // Requests a second per token after a burst of twice as many.
  double rate = 100;
  // Attempts a second per client address with a token not known.
  double guess_rate = 5;
  // Requests a second per client address on each route that needs no
  // token, after a burst of twice as many.
  double public_rate = 20;
  // How long a token read from the store is trusted before it is read
  // again: a revocation takes effect within it.
  std::chrono::milliseconds token_ttl{1000};
  // Proxies whose X-Forwarded-For names the client (ClientAddress).
  std::vector<std::string> trusted_proxies;
  // The bytes of each token's answers kept for retries.
  int64_t idempotency_cap = Idempotency::kDefaultCap;
};

// What the service reads the world through: the daemon passes
// SystemClock() and StoreAt(db); tests pass their own.
struct ServiceSeams {
  const Clock* clock = nullptr;
  // Called by a loop for its store, when first needed and again after it
  // is lost, so that the daemon starts without it.
  StoreFactory open_store;
};

// Opens the store `db` names (a path or a URI, as the tool takes) for
// writing, each wait on it within `bound`.
StoreFactory StoreAt(std::string db, registry::StoreBound bound = {});

class Service {
 public:
  // `signing_key` may be null: no licence is then issued, nor the list of
  // revocations signed. `metrics` may be null; it and `seams.clock`
  // outlive the service.
  static std::unique_ptr<Service> Create(
      ServiceOptions options, std::shared_ptr<licence::PrivateKey> signing_key,
      http::Metrics* metrics, ServiceSeams seams);

  // A handler for one of the server's loops; several loops run at once.
  // None when no key loads.
  std::unique_ptr<http::LoopHandler> NewLoop();
  // The same loop as the service sees it, without the server's handle on
  // a request: what tests drive.
  std::unique_ptr<ServiceLoop> NewServiceLoop();

  // From any thread, as the daemon stops: the loops' store calls under way
  // fail now (their writes undone), and so does every one after.
  void CancelStoreCalls() { watch_.Stop(); }

 private:
  friend class ServiceLoop;
  Service(ServiceOptions options,
          std::shared_ptr<licence::PrivateKey> signing_key,
          http::Metrics* metrics, ServiceSeams seams);

  const ServiceOptions options_;
  const std::shared_ptr<licence::PrivateKey> signing_key_;
  const ServiceSeams seams_;
  RevocationList revocations_;
  StoreWatch watch_;
  const Desk desk_;
  Authenticator authenticator_;
  RateLimiter per_token_;
  RateLimiter per_public_address_;
  Idempotency idempotency_;
};

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_SERVICE_H_
