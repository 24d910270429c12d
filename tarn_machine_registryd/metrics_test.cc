/*
 * Checks the exact text Metrics renders, first in part for an empty object and then in full after
 * five requests, two store errors and one refusal. The records are chosen so that one test covers
 * label escaping, line order, cumulative buckets, a time on a bound and a time past the last one.
 */
#include "tarn_machine_registryd/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::http {
namespace {

TEST(MetricsTest, RendersTheTextFormat) {
  Metrics empty;
  // A bucket that has counted nothing is still written, with a 0, so its series exists before the
  // first request.
  const std::string buckets_zero =
      "tarn_http_request_duration_seconds_bucket{le=\"0.0005\"} 0\n";
  EXPECT_NE(empty.Render().find(buckets_zero), std::string::npos);

  Metrics metrics;
  struct Record {
    std::string route;
    int status;
    double seconds;
  };
  // The first two fall under 0.0005, 0.015625 under 0.025, 1 in its own bound and 3 only in +Inf,
  // which gives the cumulative 2, 3, 4 and 5 below. The times add up to 4.016357421875. The last
  // route holds a quote, a backslash and a line feed, the three characters a label must escape.
  const std::vector<Record> records = {
      // Binary fractions, so that the sum is exact; 1 is on a bound, which
      // its bucket holds.
      {"/v1/check", 200, 0.000244140625},
      {"/v1/check", 200, 0.00048828125},
      {"/v1/check", 503, 0.015625},
      {"/v1/machines/{label}", 404, 1},
      {"a\"b\\c\nd", 200, 3},
  };
  for (const Record& r : records) metrics.Record(r.route, r.status, r.seconds);
  // Two of one and one of the other, so that swapped counters would fail the comparison.
  metrics.CountStoreError();
  metrics.CountStoreError();
  metrics.CountRateLimited();
  // The whole text is compared, so order matters too: routes sort by their bytes, which puts "/"
  // before "a", and then by status, 200 before 503. A change to any help text or metric name has
  // to be made here as well.
  EXPECT_EQ(metrics.Render(),
            "# HELP tarn_http_requests_total Requests answered, by route and "
            "status.\n"
            "# TYPE tarn_http_requests_total counter\n"
            "tarn_http_requests_total{route=\"/v1/check\",status=\"200\"} 2\n"
            "tarn_http_requests_total{route=\"/v1/check\",status=\"503\"} 1\n"
            "tarn_http_requests_total{route=\"/v1/machines/{label}\","
            "status=\"404\"} 1\n"
            "tarn_http_requests_total{route=\"a\\\"b\\\\c\\nd\","
            "status=\"200\"} 1\n"
            "# HELP tarn_http_request_duration_seconds Time from the "
            "request's arrival to its answer.\n"
            "# TYPE tarn_http_request_duration_seconds histogram\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.0005\"} 2\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.001\"} 2\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.0025\"} 2\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.005\"} 2\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.01\"} 2\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.025\"} 3\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.05\"} 3\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.1\"} 3\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.25\"} 3\n"
            "tarn_http_request_duration_seconds_bucket{le=\"0.5\"} 3\n"
            "tarn_http_request_duration_seconds_bucket{le=\"1\"} 4\n"
            "tarn_http_request_duration_seconds_bucket{le=\"2.5\"} 4\n"
            "tarn_http_request_duration_seconds_bucket{le=\"+Inf\"} 5\n"
            "tarn_http_request_duration_seconds_sum 4.016357421875\n"
            "tarn_http_request_duration_seconds_count 5\n"
            "# HELP tarn_store_errors_total Store operations that failed.\n"
            "# TYPE tarn_store_errors_total counter\n"
            "tarn_store_errors_total 2\n"
            "# HELP tarn_rate_limited_total Requests refused by the rate "
            "limit.\n"
            "# TYPE tarn_rate_limited_total counter\n"
            "tarn_rate_limited_total 1\n");
}

}  // namespace
}  // namespace tarn::http
