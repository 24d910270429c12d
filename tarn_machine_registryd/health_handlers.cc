// The routes of the service's own health and metrics.

#include "tarn_machine_registryd/handlers.h"

namespace tarn::registryd {

Answered Health(RouteCall& call) {
  TARN_RETURN_IF_ERROR(call.store->Empty());
  return Json(200, "{\"status\":\"ok\"}\n");
}

Answered MetricsPage(RouteCall& call) {
  http::Metrics* metrics = call.desk.metrics;
  http::Response response = Text(metrics ? metrics->Render() : "");
  response.content_type = "text/plain; version=0.0.4; charset=utf-8";
  return response;
}

}  // namespace tarn::registryd
