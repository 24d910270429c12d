#ifndef TARN_MACHINE_REGISTRYD_METRICS_H_
#define TARN_MACHINE_REGISTRYD_METRICS_H_

// The service's counters, rendered in the Prometheus text format 0.0.4.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tarn::http {

class Metrics {
 public:
  // Thread-safe, all of them.
  void Record(std::string_view route, int status, double seconds);
  void CountStoreError();
  void CountRateLimited();
  std::string Render() const;

  // The histogram's upper bounds in seconds, +Inf past the last.
  static constexpr std::array<double, 12> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};

 private:
  mutable std::mutex mutex_;
  // Orders (route, status) keys, and finds one by a string_view route with
  // no string made.
  struct KeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      const int c = std::string_view(a.first).compare(b.first);
      return c != 0 ? c < 0 : a.second < b.second;
    }
  };
  std::map<std::pair<std::string, int>, uint64_t, KeyLess> requests_;
  std::array<uint64_t, kBounds.size() + 1> buckets_{};  // not cumulative
  double sum_ = 0;
  uint64_t count_ = 0;
  std::atomic<uint64_t> store_errors_{0};
  std::atomic<uint64_t> rate_limited_{0};
};

}  // namespace tarn::http

#endif  // TARN_MACHINE_REGISTRYD_METRICS_H_
