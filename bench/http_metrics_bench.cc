// The daemon's per-answer bookkeeping, which every request pays for: a
// metrics record and an access log line (to /dev/null), from one thread
// and from two at once, as the two cores of a server would. Items per
// second is answers per second; the daemon aims at 30000 in all, so each
// must stay far under it.
//
//   http_metrics_bench [benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <array>
#include <string>

#include "tarn_machine_registryd/access_log.h"
#include "tarn_machine_registryd/http_server.h"
#include "tarn_machine_registryd/metrics.h"
#include "utils/base/scoped.h"

namespace {

using tarn::http::AccessLog;
using tarn::http::Metrics;
using tarn::http::Request;
using tarn::http::Response;

// A few routes and statuses, as a real mix has.
constexpr std::array<const char*, 4> kRoutes = {
    "/v1/check", "/v1/machines/{label}", "/v1/enroll", "/metrics"};
constexpr std::array<int, 3> kStatuses = {200, 200, 404};

Metrics shared_metrics;

void BM_MetricsRecord(benchmark::State& state) {
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    shared_metrics.Record(kRoutes[i % kRoutes.size()],
                          kStatuses[i % kStatuses.size()], 0.0004);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsRecord)->Threads(1)->Threads(2)->UseRealTime();

utils::ScopedFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
AccessLog shared_log(null_fd.get());

void BM_AccessLogWrite(benchmark::State& state) {
  Request request;
  request.method = "POST";
  request.request_id = "5f0c9a1b2c3d4e5f";
  Response response;
  response.route = "/v1/check";
  response.token_name = "fleet-bot";
  for (auto _ : state) shared_log.Write(request, response, 0.000812);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccessLogWrite)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
