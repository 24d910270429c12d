#ifndef TARN_TARN_MACHINE_REGISTRYD_SERVICE_LOOP_H_
#define TARN_TARN_MACHINE_REGISTRYD_SERVICE_LOOP_H_

// One loop's handler of the service: every request passes, in this order,
// its route, its token (Authenticator), the token's rate (RateLimiter),
// the store, a write's retry (Idempotency), the route's handler
// (handlers.h) and the audit of its writes, all in the route's own
// transaction; the route, the token and the rate are judged on the
// request's head, before its body is read, where the server asks (Admit).
// On a store that fetches in bulk, the checks a loop reads
// in one pass are decided together (CheckBatch).

#include <functional>
#include <optional>
#include <variant>

#include "tarn_machine_registryd/check_batch.h"
#include "tarn_machine_registryd/handlers.h"
#include "tarn_machine_registryd/http_server.h"
#include "tarn_machine_registryd/worker.h"

namespace tarn::registryd {

class Service;

class ServiceLoop {
 public:
  // Called for a request the loop keeps, for what answers it later.
  using Keep = std::function<Answerer()>;

  ServiceLoop(Service& service, Worker worker)
      : service_(service), worker_(std::move(worker)) {}

  // The answer to `request` now; or none, having kept what `keep` gave
  // to answer it by the end of the next Flush (a check, on a store that
  // fetches in bulk). `request` lives until it is answered.
  std::optional<http::Response> Handle(const http::Request& request,
                                       const Keep& keep);
  // The route, token, scope and rate of a request's head, judged before
  // its body is read: the answer refusing it, or none, what was judged
  // kept in `head.admitted` for Handle.
  std::optional<http::Response> Admit(http::Request& head);
  // Answers the checks kept.
  void Flush();

 private:
  struct Frame;
  // What Admit kept, or the same judged now: the request's frame, or the
  // answer refusing it.
  std::variant<Frame, http::Response> Judge(const http::Request& request);
  // The token's check and its rate, for a route that needs a token: none
  // where the request goes on, else the answer refusing it.
  std::optional<http::Response> Admit(const http::Request& request,
                                      Frame& frame);
  // The budget of the client's address, for a route that needs no token.
  std::optional<http::Response> AdmitPublic(const http::Request& request,
                                            const Frame& frame);
  // The route's answer in the transaction its entry asks for.
  Answered Run(const RouteEntry& entry, RouteCall& call);
  // A write's answer: replayed, or done and kept for its retries.
  Answered Write(const RouteEntry& entry, RouteCall& call);

  Service& service_;
  Worker worker_;
  CheckBatch checks_;
};

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_SERVICE_LOOP_H_
