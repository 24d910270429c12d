/*
 * Limits requests with a token bucket per key. The free Take does the arithmetic on one bucket,
 * and the RateLimiter methods run it under the mutex: on the stored bucket to spend, on a copy to
 * look. The functions at the end build the bucket keys and the response headers.
 */
#include "tarn_machine_registryd/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace tarn::registryd {

Taken Take(Bucket& bucket, double now, double rate, double burst) {
  // 0 marks a bucket not yet used, so the clock has to give times above 0.
  if (bucket.at == 0) {
    bucket.tokens = burst;
  } else if (now > bucket.at) {
    bucket.tokens = std::min(burst, bucket.tokens + (now - bucket.at) * rate);
  }
  // Never moves back: an earlier `now` adds no tokens, and the same seconds are not credited
  // twice.
  bucket.at = std::max(bucket.at, now);
  Taken taken;
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    taken.allowed = true;
  } else {
    // The wait until one whole token is there, rounded up: with 0.25 tokens at a rate of 0.5, 0.75
    // / 0.5 = 1.5 gives 2 s. The rate must be above 0.
    taken.retry_after = static_cast<int64_t>(
        std::max(1.0, std::ceil((1 - bucket.tokens) / rate)));
  }
  taken.remaining = static_cast<int64_t>(std::floor(bucket.tokens));
  return taken;
}

Bucket& RateLimiter::At(std::string_view key, double now) {
  // The sweep comes before the lookup, so the reference returned cannot be to an erased entry.
  if (buckets_.size() >= kMaxKeys) {
    // Full buckets hold no state worth keeping: a new one starts full too.
    std::erase_if(buckets_, [&](const auto& entry) {
      return entry.second.tokens + (now - entry.second.at) * rate_ >= burst_;
    });
  }
  return buckets_.try_emplace(std::string(key)).first->second;
}

Taken RateLimiter::Take(std::string_view key, double now) {
  std::lock_guard lock(mutex_);
  return registryd::Take(At(key, now), now, rate_, burst_);
}

void RateLimiter::Charge(std::string_view key, double now) {
  std::lock_guard lock(mutex_);
  Bucket& bucket = At(key, now);
  if (!registryd::Take(bucket, now, rate_, burst_).allowed) {
    // The refused Take has already refilled the bucket but taken nothing, so the token is taken
    // here: 0.4 becomes -0.6, and the debt stops at -burst_.
    bucket.tokens = std::max(-burst_, bucket.tokens - 1);
  }
}

Taken RateLimiter::Peek(std::string_view key, double now) {
  std::lock_guard lock(mutex_);
  // Take works on this copy, so nothing is spent or stored; an unknown key is answered as a full
  // bucket and gets no entry.
  Bucket bucket;
  if (auto it = buckets_.find(std::string(key)); it != buckets_.end()) {
    bucket = it->second;
  }
  return registryd::Take(bucket, now, rate_, burst_);
}

std::string PublicKey(std::string_view route, std::string_view address) {
  return std::string(route) + " " + std::string(address);
}

http::Response RateLimited(int64_t retry_after, double limit) {
  http::Response response = http::ErrorResponse(
      429, "rate_limited",
      "too many requests; retry after " + std::to_string(retry_after) + " s");
  response.headers.emplace_back("Retry-After", std::to_string(retry_after));
  response.headers.emplace_back("X-RateLimit-Limit",
                                std::to_string(static_cast<int64_t>(limit)));
  response.headers.emplace_back("X-RateLimit-Remaining", "0");
  return response;
}

void AddLimitHeaders(http::Response& response, double limit,
                     int64_t remaining) {
  response.headers.emplace_back("X-RateLimit-Limit",
                                std::to_string(static_cast<int64_t>(limit)));
  response.headers.emplace_back("X-RateLimit-Remaining",
                                std::to_string(remaining));
}

}  // namespace tarn::registryd
