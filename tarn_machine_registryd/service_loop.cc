/*
 * Takes a request from its head to its answer on one loop. Judge either refuses it or yields a
 * Frame; Handle builds a RouteCall from that frame, gets a store from the worker, and then runs
 * the route's handler through Run or puts a check into the batch that Flush answers. The limiters,
 * the authenticator and the idempotency window belong to the Service and are shared between loops,
 * while the worker and the batch are this loop's own. Once a route is matched, answers and
 * refusals pass through the frame, which stamps them.
 */
#include "tarn_machine_registryd/service_loop.h"

#include <any>
#include <variant>

#include "tarn_machine_registryd/service.h"

namespace tarn::registryd {

// What every answer to a routed request carries: its route and token for
// the access log, and past the token's check the rate limit's headers.
struct ServiceLoop::Frame {
  Route route;
  Caller caller;
  std::optional<Taken> taken;
  double burst = 0;

  http::Response Finish(http::Response response) const {
    response.route = std::string(route.pattern);
    response.token_name = caller.token_name;
    return response;
  }
  // `taken` is set only after a token's limiter let the request through, so answers on public
  // routes pass here without limit headers.
  http::Response Limited(http::Response response) const {
    if (taken) AddLimitHeaders(response, burst, taken->remaining);
    return Finish(std::move(response));
  }
};

std::optional<http::Response> ServiceLoop::Admit(http::Request& head) {
  auto frame = Judge(head);
  if (auto* refused = std::get_if<http::Response>(&frame)) {
    return std::move(*refused);
  }
  // Judge later looks this up by its exact type. std::any holds only copyable types, so every
  // field of Frame must stay copyable.
  head.admitted = std::move(std::get<Frame>(frame));
  return std::nullopt;
}

std::variant<ServiceLoop::Frame, http::Response> ServiceLoop::Judge(
    const http::Request& request) {
  // Judged already on the head, its rate token taken then.
  if (const auto* judged = std::any_cast<Frame>(&request.admitted)) {
    return *judged;
  }
  const auto matched = MatchRoute(request.method, request.path);
  if (const auto* refusal = std::get_if<Refusal>(&matched)) {
    // No frame exists yet, so this answer carries no route or token name.
    return FromRefusal(*refusal);
  }
  Frame frame{std::get<Route>(matched), Caller(), std::nullopt, 0};
  if (auto refused = Admit(request, frame)) return std::move(*refused);
  return frame;
}

std::optional<http::Response> ServiceLoop::Handle(const http::Request& request,
                                                  const Keep& keep) {
  auto judged = Judge(request);
  if (auto* refused = std::get_if<http::Response>(&judged)) {
    return std::move(*refused);
  }
  const Frame& frame = std::get<Frame>(judged);
  const Route& route = frame.route;
  const RouteEntry& entry = EntryOf(route.id);
  RouteCall call{request,
                 route,
                 service_.desk_,
                 worker_.ring(),
                 ActorOf(request, frame.caller.token_name,
                         service_.options_.trusted_proxies),
                 nullptr,
                 {},
                 {}};
  // `call.store` is still null here, so `prepare` must work from the request alone. A refusal
  // still carries the limit headers, as the rate token is already spent.
  if (entry.prepare) {
    if (auto refused = entry.prepare(call)) {
      return frame.Limited(std::move(*refused));
    }
  }
  // The metrics read nothing of the store, and wait for no check.
  if (entry.reads == Reads::kNothing) {
    // There is no error path here: a handler of this kind must give an answer, and must not touch
    // `call.store`, which is null.
    return frame.Finish(entry.handler(call).value());
  }
  // Checks kept before this request are answered before it, as they would
  // be one at a time.
  if (route.id != RouteId::kCheck) Flush();
  auto store = worker_.Store();
  if (!store) {
    LogFailure(request.request_id, store.error().message);
    return frame.Limited(worker_.Failed(store.error()));
  }
  call.store = *store;
  if (route.id == RouteId::kCheck && (*store)->FetchesInBulk()) {
    auto codes = OpenCodes(call, false);
    if (auto* refused = std::get_if<http::Response>(&codes)) {
      return frame.Limited(std::move(*refused));
    }
    // keep() may move the server's handle on the request into the answerer, so it is called only
    // when this path is certain to return none. The empty response holds what the frame adds
    // (route, token name, limit headers) for the answer made later.
    checks_.Keep({keep(), request.request_id,
                  std::move(std::get<std::vector<registry::CodeReport>>(codes)),
                  frame.Limited(http::Response())},
                 worker_, service_.desk_.match);
    return std::nullopt;
  }
  Answered answered = Run(entry, call);
  if (!answered) {
    LogFailure(request.request_id, answered.error().message);
    return frame.Limited(worker_.Failed(answered.error()));
  }
  return frame.Limited(std::move(*answered));
}

// Fills `frame` as it goes, so a refusal by the Authenticator carries the route alone, and one for
// scope or rate the token's name as well.
std::optional<http::Response> ServiceLoop::Admit(const http::Request& request,
                                                 Frame& frame) {
  const Route& route = frame.route;
  if (route.scope == 0) return AdmitPublic(request, frame);
  auto who = service_.authenticator_.Authenticate(request, worker_);
  if (auto* refused = std::get_if<http::Response>(&who)) {
    return frame.Finish(std::move(*refused));
  }
  frame.caller = std::get<Caller>(who);
  // One common bit is enough: scopes 0101 pass a route of 0100, and a route with two bits set
  // would admit a token holding either.
  if ((frame.caller.scopes & route.scope) == 0) {
    return frame.Finish(
        http::ErrorResponse(403, "forbidden",
                            "the token's scopes do not include " +
                                registry::ScopesText(route.scope)));
  }
  RateLimiter& limiter = service_.per_token_;
  // Taken after the scope check, so a 403 costs the token nothing. With the default rate of 100
  // the burst is 200: 200 requests at once, then 100 a second.
  const Taken taken = limiter.Take(frame.caller.token_name,
                                   Seconds(service_.seams_.clock->Steady()));
  if (!taken.allowed) {
    if (service_.desk_.metrics) service_.desk_.metrics->CountRateLimited();
    return frame.Finish(RateLimited(taken.retry_after, limiter.burst()));
  }
  frame.taken = taken;
  frame.burst = limiter.burst();
  return std::nullopt;
}

std::optional<http::Response> ServiceLoop::AdmitPublic(
    const http::Request& request, const Frame& frame) {
  RateLimiter& limiter = service_.per_public_address_;
  // The key joins route and address, so each route has its own budget for a client: by default 40
  // at once on one route leaves the 40 of another untouched.
  const Taken taken =
      limiter.Take(PublicKey(frame.route.pattern,
                             http::ClientKeyOf(ClientOf(
                                 request, service_.options_.trusted_proxies))),
                   Seconds(service_.seams_.clock->Steady()));
  if (taken.allowed) return std::nullopt;
  if (service_.desk_.metrics) service_.desk_.metrics->CountRateLimited();
  return frame.Finish(RateLimited(taken.retry_after, limiter.burst()));
}

Answered ServiceLoop::Run(const RouteEntry& entry, RouteCall& call) {
  switch (entry.reads) {
    case Reads::kRead:
    case Reads::kOwnRead: {
      http::Response response;
      TARN_RETURN_IF_ERROR(
          worker_.Read([&](registry::Store& store) -> utils::Result<void> {
            // Replaces the store Handle had set, so that the handler works on the one Read passes
            // in.
            call.store = &store;
            if (entry.reads == Reads::kOwnRead) {
              TARN_ASSIGN_OR_RETURN(response, entry.handler(call));
              return {};
            }
            TARN_ASSIGN_OR_RETURN(registry::Transaction read,
                                  registry::Transaction::Read(store));
            TARN_ASSIGN_OR_RETURN(response, entry.handler(call));
            // A failed commit becomes the result of Read, and the response already assigned is
            // then dropped.
            return read.Commit();
          }));
      return response;
    }
    case Reads::kWrite:
      return Write(entry, call);
    // Handle has answered kNothing before this point, so only kOwn gets here, its handler called
    // with no transaction around it.
    case Reads::kNothing:
    case Reads::kOwn:
      break;
  }
  return entry.handler(call);
}

// The lookup of an earlier answer, the handler's writes, the audit and the kept answer share one
// transaction, so an answer is not kept for a write that failed to commit.
Answered ServiceLoop::Write(const RouteEntry& entry, RouteCall& call) {
  auto retry = RetryOf(call.request, entry.id);
  if (auto* refused = std::get_if<http::Response>(&retry)) {
    return std::move(*refused);
  }
  const Retry& ask = std::get<Retry>(retry);
  registry::Store& store = *call.store;
  const std::string& name = call.actor.token_name;
  TARN_ASSIGN_OR_RETURN(registry::Transaction write,
                        registry::Transaction::Write(store));
  TARN_ASSIGN_OR_RETURN(auto replayed,
                        service_.idempotency_.Replay(store, name, ask));
  // Leaves without a commit: a replay runs no handler and records no second audit.
  if (replayed) return std::move(*replayed);
  TARN_ASSIGN_OR_RETURN(http::Response response, entry.handler(call));
  TARN_RETURN_IF_ERROR(RecordAudit(store, call.actor, call.audit));
  TARN_RETURN_IF_ERROR(service_.idempotency_.Keep(store, name, ask, response));
  TARN_RETURN_IF_ERROR(write.Commit());
  return response;
}

// Handle calls this too, so a batch can end early: with check, check, enroll, both checks are
// answered before the enrolment gets its store.
void ServiceLoop::Flush() { checks_.Flush(worker_, service_.desk_.match); }

}  // namespace tarn::registryd
