#ifndef TARN_TARN_MACHINE_REGISTRYD_RATE_LIMIT_H_
#define TARN_TARN_MACHINE_REGISTRYD_RATE_LIMIT_H_

// Token buckets: a client may make `burst` requests at once, and `rate` a
// second after that.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tarn_machine_registryd/http_server.h"

namespace tarn::registryd {

struct Bucket {
  double tokens = 0;
  double at = 0;  // seconds, of the clock Take is given
};

struct Taken {
  bool allowed = false;
  int64_t remaining = 0;    // whole requests left now
  int64_t retry_after = 0;  // refused: whole seconds until one is allowed
};

// Takes one request from `bucket` at `now`, refilling it first; a new
// bucket (at 0) starts full. Pure but for the bucket.
Taken Take(Bucket& bucket, double now, double rate, double burst);

// A bucket per key (a token's name, a client's address), shared by the
// worker threads. Buckets untouched for a while are dropped, so that a
// flood of keys cannot grow it without bound.
class RateLimiter {
 public:
  RateLimiter(double rate, double burst) : rate_(rate), burst_(burst) {}
  Taken Take(std::string_view key, double now);
  // What Take would answer now, taking nothing.
  Taken Peek(std::string_view key, double now);
  // Takes one request whatever is left, into debt down to -burst: what
  // several requests let through by one Peek at once cost is paid back by
  // a longer wait.
  void Charge(std::string_view key, double now);
  double burst() const { return burst_; }

 private:
  static constexpr size_t kMaxKeys = 100000;
  // The bucket of `key`, made where there is none; under mutex_.
  Bucket& At(std::string_view key, double now);
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
  double rate_, burst_;
};

// The key of a route without a token in the budget of its client's
// address: a bucket per route and address, so that a flood of one public
// route (the revocations) never spends another's (a load balancer's
// /healthz).
std::string PublicKey(std::string_view route, std::string_view address);

// The answer refusing a request past its budget: 429, when to retry, and
// the limit's headers.
http::Response RateLimited(int64_t retry_after, double limit);

// The limit's headers on an answer to a request let through.
void AddLimitHeaders(http::Response& response, double limit, int64_t remaining);

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_RATE_LIMIT_H_
