#include "tarn_machine_registryd/idempotency.h"

#include <string_view>

#include "tarn_registry/tokens.h"

namespace tarn::registryd {
namespace {

constexpr size_t kMaxKey = 255;

bool PrintableAscii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// An answer as kept for a retry: its own headers ("Name: value" lines),
// an empty line, its body. A write's answers are all JSON.
std::string ToKeep(const http::Response& response) {
  std::string kept;
  for (const auto& [name, value] : response.headers) {
    kept += name + ": " + value + "\n";
  }
  return kept + "\n" + response.body;
}

http::Response Kept(int status, std::string_view kept) {
  http::Response response;
  response.status = status;
  while (!kept.empty() && !kept.starts_with('\n')) {
    const size_t end = kept.find('\n');
    const std::string_view line = kept.substr(0, end);
    const size_t colon = line.find(": ");
    if (colon != std::string_view::npos) {
      response.headers.emplace_back(line.substr(0, colon),
                                    line.substr(colon + 2));
    }
    kept = end == std::string_view::npos ? "" : kept.substr(end + 1);
  }
  if (!kept.empty()) kept.remove_prefix(1);
  response.body = std::string(kept);
  return response;
}

}  // namespace

std::variant<Retry, http::Response> RetryOf(const http::Request& request) {
  const auto key = request.Header("idempotency-key");
  if (key && (key->empty() || key->size() > kMaxKey || !PrintableAscii(*key))) {
    return http::ErrorResponse(400, "malformed",
                               "an Idempotency-Key is 1 to 255 printable "
                               "ASCII characters");
  }
  Retry retry;
  if (key) retry.key = std::string(*key);
  retry.digest = registry::TokenDigest(
      request.method + " " + request.path + "\n" +
      std::string(request.Header("content-type").value_or("")) + "\n" +
      request.body);
  return retry;
}

std::string Idempotency::WindowStart() const {
  return UtcStamp(clock_.Wall() - kKeptFor);
}

utils::Result<std::optional<http::Response>> Idempotency::Replay(
    registry::Store& store, const std::string& token_name,
    const Retry& retry) const {
  if (!retry.key) return std::nullopt;
  TARN_ASSIGN_OR_RETURN(const auto kept,
                        store.FindIdempotent(token_name, *retry.key));
  if (!kept || kept->created_at < WindowStart()) return std::nullopt;
  if (!registry::SameDigest(kept->body_digest, retry.digest)) {
    return http::ErrorResponse(422, "idempotency_key_reused",
                               "this Idempotency-Key was used for another "
                               "request");
  }
  http::Response response =
      Kept(static_cast<int>(kept->status), kept->response);
  response.headers.emplace_back("Idempotent-Replayed", "true");
  return response;
}

utils::Result<void> Idempotency::Keep(registry::Store& store,
                                      const std::string& token_name,
                                      const Retry& retry,
                                      const http::Response& response) {
  if (retry.key) {
    TARN_RETURN_IF_ERROR(store.PutIdempotent(registry::IdempotentRow{
        token_name, *retry.key, retry.digest, UtcStamp(clock_.Wall()),
        response.status, ToKeep(response)}));
  }
  const auto now = clock_.Steady();
  {
    std::lock_guard lock(mutex_);
    if (now - pruned_at_ <= kPruneEvery) return {};
    pruned_at_ = now;
  }
  return store.PruneIdempotent(WindowStart());
}

}  // namespace tarn::registryd
