#include "tarn_machine_registryd/idempotency.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "tarn_registry/tokens.h"
#include "utils/base/scoped.h"

namespace tarn::registryd {
namespace {

using registry::AnswerForm;

constexpr size_t kMaxKey = 255;
// More than any write answers (a body of 1 MiB at most): kept bytes that
// inflate past it are not an answer of this daemon's.
constexpr size_t kMaxAnswer = 64 << 20;

// An enrolment's answer of 1,000 results, 406 KB, deflates to 21 KB at
// zlib's usual level (20 KB at its best).
std::string Deflated(std::string_view bytes) {
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  // Cannot fail: the room is compressBound's, the level a valid one.
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), 6);
  out.resize(size);
  return out;
}

void EndInflate(z_stream* stream) {
  inflateEnd(stream);
  delete stream;
}

utils::Result<std::string> Inflated(std::string_view bytes) {
  const utils::ErrorValue damaged{"a kept answer does not inflate"};
  auto fresh = std::make_unique<z_stream>();
  if (inflateInit(fresh.get()) != Z_OK) return std::unexpected(damaged);
  utils::CHandle<z_stream, EndInflate> stream(fresh.release());
  z_stream& z = *stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  for (;;) {
    Bytef piece[16 * 1024];
    z.next_out = piece;
    z.avail_out = sizeof piece;
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(piece), sizeof piece - z.avail_out);
    if (rc == Z_STREAM_END && z.avail_in == 0) return out;
    // Past the end (bytes after it), no further (cut short), or too long.
    if (rc != Z_OK || out.size() > kMaxAnswer) {
      return std::unexpected(damaged);
    }
  }
}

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

std::variant<Retry, http::Response> RetryOf(const http::Request& request,
                                            RouteId route) {
  const auto key = request.Header("idempotency-key");
  // Two keys would leave which one the write is kept under to a guess.
  const auto keys = std::count_if(
      request.headers.begin(), request.headers.end(),
      [](const auto& header) { return header.first == "idempotency-key"; });
  if (keys > 1) {
    return http::ErrorResponse(400, "malformed", "one Idempotency-Key at most");
  }
  if (key && (key->empty() || key->size() > kMaxKey || !PrintableAscii(*key))) {
    return http::ErrorResponse(400, "malformed",
                               "an Idempotency-Key is 1 to 255 printable "
                               "ASCII characters");
  }
  Retry retry;
  if (key) retry.key = std::string(*key);
  // An enrolment done again finds its machines seen, and records them so;
  // a licence issued again is a second licence, a revocation again reads
  // as already revoked.
  retry.redone_when_dropped = route == RouteId::kEnroll;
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
  if (kept->form == AnswerForm::kDropped) {
    if (retry.redone_when_dropped) return std::nullopt;
    return http::ErrorResponse(409, "idempotency_answer_dropped",
                               "the request under this Idempotency-Key was "
                               "done, and its answer dropped to keep the "
                               "token's cap");
  }
  std::string bytes = kept->response;
  if (kept->form == AnswerForm::kDeflated) {
    TARN_ASSIGN_OR_RETURN(bytes, Inflated(kept->response));
  }
  http::Response response = Kept(static_cast<int>(kept->status), bytes);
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
        response.status, Deflated(ToKeep(response)), AnswerForm::kDeflated}));
    TARN_RETURN_IF_ERROR(store.CapIdempotent(token_name, cap_));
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
