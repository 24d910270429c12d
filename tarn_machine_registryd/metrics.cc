/*
 * Counts answered requests by route and status, sorts their durations into a histogram, and writes
 * it all out as Prometheus text. Record changes the request map, the buckets, the sum and the
 * count under one mutex, so that Render reads them in one consistent state. Store errors and
 * rate-limit refusals are separate atomics that take no lock, so they may be slightly ahead of the
 * rest in the same rendering.
 */
#include "tarn_machine_registryd/metrics.h"

#include <charconv>
#include <iterator>

namespace tarn::http {
namespace {

// A label value as the text format writes one: backslash, quote and line
// feed escaped.
void AppendLabel(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// to_chars writes the shortest digits that read back as the same double, whatever the locale; 32
// characters hold the longest of these. On an error nothing is appended.
void AppendNumber(std::string& out, double value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

// The bounds as written: to_chars would write 0.0005 as 5e-04.
constexpr const char* kBoundLabels[] = {"0.0005", "0.001", "0.0025", "0.005",
                                        "0.01",   "0.025", "0.05",   "0.1",
                                        "0.25",   "0.5",   "1",      "2.5"};
// Catches a bound added without its label, or the reverse. Only the counts are compared: the texts
// themselves must be kept in step with kBounds by hand.
static_assert(std::size(kBoundLabels) == Metrics::kBounds.size());

// `name` and `help` are written unescaped, so they must hold no backslash or line feed.
void AppendCounter(std::string& out, const char* name, const char* help,
                   uint64_t value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += " counter\n";
  out += name;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

}  // namespace

void Metrics::Record(std::string_view route, int status, double seconds) {
  // Finds the first bound not below `seconds`: 0.003 passes 0.0005, 0.001 and 0.0025 and stops at
  // index 3 (0.005). A time equal to a bound stays in its bucket, as `le` requires, and 3 passes
  // all twelve to index 12.
  size_t bucket = 0;
  while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
  const std::pair<std::string_view, int> key(route, status);
  std::lock_guard lock(mutex_);
  auto it = requests_.find(key);
  if (it == requests_.end()) {
    // The route is copied into a string only the first time a route and status pair is seen; later
    // calls find it by the view.
    it = requests_.emplace(std::pair(std::string(route), status), 0).first;
  }
  ++it->second;
  ++buckets_[bucket];
  sum_ += seconds;
  ++count_;
}

void Metrics::CountStoreError() {
  // Relaxed is enough, since the count orders no other memory.
  store_errors_.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::CountRateLimited() {
  rate_limited_.fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::Render() const {
  std::string out =
      "# HELP tarn_http_requests_total Requests answered, by route and "
      "status.\n"
      "# TYPE tarn_http_requests_total counter\n";
  std::unique_lock lock(mutex_);
  for (const auto& [key, count] : requests_) {
    out += "tarn_http_requests_total{route=\"";
    AppendLabel(out, key.first);
    out += "\",status=\"";
    out += std::to_string(key.second);
    out += "\"} ";
    out += std::to_string(count);
    out += '\n';
  }
  // Copied under the same lock as the request lines, so the histogram's count agrees with their
  // total; the formatting below then holds up no Record.
  const auto buckets = buckets_;
  const double sum = sum_;
  const uint64_t count = count_;
  lock.unlock();

  out +=
      "# HELP tarn_http_request_duration_seconds Time from the request's "
      "arrival to its answer.\n"
      "# TYPE tarn_http_request_duration_seconds histogram\n";
  // The format wants each bucket to include the smaller ones: stored counts of 2, 0, 1 come out as
  // 2, 2, 3. The +Inf line therefore equals the count.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    cumulative += buckets[i];
    out += "tarn_http_request_duration_seconds_bucket{le=\"";
    if (i < kBounds.size()) {
      out += kBoundLabels[i];
    } else {
      out += "+Inf";
    }
    out += "\"} ";
    out += std::to_string(cumulative);
    out += '\n';
  }
  out += "tarn_http_request_duration_seconds_sum ";
  AppendNumber(out, sum);
  out += "\ntarn_http_request_duration_seconds_count ";
  out += std::to_string(count);
  out += '\n';
  AppendCounter(out, "tarn_store_errors_total", "Store operations that failed.",
                store_errors_.load(std::memory_order_relaxed));
  AppendCounter(out, "tarn_rate_limited_total",
                "Requests refused by the rate limit.",
                rate_limited_.load(std::memory_order_relaxed));
  return out;
}

}  // namespace tarn::http
