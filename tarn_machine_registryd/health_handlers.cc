// The routes of the service's own health and metrics.

#include "tarn_machine_registryd/handlers.h"

namespace tarn::registryd {

// A write that failed for want of space makes the store degraded until a
// write of its own (ProbeWrite) goes through: a balancer that reads only
// this route sees space freed, though no write comes to show it.
Answered Health(RouteCall& call) {
  {
    TARN_ASSIGN_OR_RETURN(registry::Transaction read,
                          registry::Transaction::ReadOnce(*call.store));
    TARN_RETURN_IF_ERROR(call.store->Empty());
    TARN_RETURN_IF_ERROR(read.Commit());
  }
  StoreWatch* watch = call.desk.watch;
  if (watch && watch->writes_failing()) {
    auto probe = call.store->ProbeWrite();
    if (!probe && probe.error().kind != utils::ErrorKind::kNoSpace) {
      return std::unexpected(probe.error());
    }
    if (!probe) {
      http::Response degraded =
          Json(503, "{\"status\":\"degraded\",\"writes\":false}\n");
      degraded.headers.emplace_back("Retry-After", "1");
      return degraded;
    }
    watch->Wrote();
  }
  return Json(200, "{\"status\":\"ok\"}\n");
}

Answered MetricsPage(RouteCall& call) {
  http::Metrics* metrics = call.desk.metrics;
  http::Response response = Text(metrics ? metrics->Render() : "");
  response.content_type = "text/plain; version=0.0.4; charset=utf-8";
  return response;
}

}  // namespace tarn::registryd
