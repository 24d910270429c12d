#include "tarn_machine_registryd/service.h"

#include "tarn_machine_registryd/service_loop.h"
#include "tarn_registry/open_store.h"

namespace tarn::registryd {
namespace {

// The server's side of a loop: the one place its handle on a request is
// met, kept as what answers the request later.
class HttpLoop final : public http::LoopHandler {
 public:
  explicit HttpLoop(std::unique_ptr<ServiceLoop> loop)
      : loop_(std::move(loop)) {}

  void Handle(http::Reply reply) override {
    // The request lives as long as a handle on it, wherever that is kept.
    const http::Request& request = reply.request();
    auto now = loop_->Handle(request, [&reply]() -> Answerer {
      return [kept = std::move(reply)](http::Response response) mutable {
        kept.Answer(std::move(response));
      };
    });
    if (now) reply.Answer(std::move(*now));
  }
  std::optional<http::Response> Admit(http::Request& head) override {
    return loop_->Admit(head);
  }
  void Flush() override { loop_->Flush(); }

 private:
  std::unique_ptr<ServiceLoop> loop_;
};

}  // namespace

StoreFactory StoreAt(std::string db, registry::StoreBound bound) {
  return [db = std::move(db), bound] {
    return registry::OpenAnyStore(db, registry::OpenMode::kWrite, bound);
  };
}

Service::Service(ServiceOptions options,
                 std::shared_ptr<licence::PrivateKey> signing_key,
                 http::Metrics* metrics, ServiceSeams seams)
    : options_(std::move(options)),
      signing_key_(std::move(signing_key)),
      seams_(std::move(seams)),
      desk_{options_.match, signing_key_.get(), metrics,
            seams_.clock,   &revocations_,      &watch_},
      authenticator_(options_.guess_rate, options_.token_ttl,
                     options_.trusted_proxies, *seams_.clock, metrics),
      per_token_(options_.rate, 2 * options_.rate),
      per_public_address_(options_.public_rate, 2 * options_.public_rate),
      idempotency_(*seams_.clock, options_.idempotency_cap) {}

std::unique_ptr<Service> Service::Create(
    ServiceOptions options, std::shared_ptr<licence::PrivateKey> signing_key,
    http::Metrics* metrics, ServiceSeams seams) {
  return std::unique_ptr<Service>(new Service(
      std::move(options), std::move(signing_key), metrics, std::move(seams)));
}

std::unique_ptr<ServiceLoop> Service::NewServiceLoop() {
  // Each loop its own ring (its own cipher state) and connection.
  LoadedKeyRing loaded = LoadKeyRing(options_.key_files);
  if (loaded.ring.size() == 0) return nullptr;
  return std::make_unique<ServiceLoop>(
      *this, Worker(seams_.open_store, std::move(loaded.ring), desk_.metrics,
                    &watch_));
}

std::unique_ptr<http::LoopHandler> Service::NewLoop() {
  auto loop = NewServiceLoop();
  if (!loop) return nullptr;
  return std::make_unique<HttpLoop>(std::move(loop));
}

}  // namespace tarn::registryd
