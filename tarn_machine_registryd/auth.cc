#include "tarn_machine_registryd/auth.h"

#include <optional>
#include <string_view>

#include "tarn_machine_registryd/audit.h"
#include "utils/base/strings.h"

namespace tarn::registryd {
namespace {

http::Response Unauthorized(std::string_view message) {
  http::Response response = http::ErrorResponse(401, "unauthorized", message);
  response.headers.emplace_back("WWW-Authenticate", "Bearer");
  return response;
}

}  // namespace

std::variant<Caller, http::Response> Authenticator::Authenticate(
    const http::Request& request, Worker& worker) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string_view header =
      utils::Trim(request.Header("authorization").value_or(""));
  if (!utils::EqualsIgnoringAsciiCase(header.substr(0, kBearer.size()),
                                      kBearer)) {
    return Unauthorized("this route needs a bearer token");
  }
  const std::string digest =
      registry::TokenDigest(utils::Trim(header.substr(kBearer.size())));
  const auto now = clock_.Steady();
  std::optional<registry::TokenRow> row;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = tokens_.find(digest); it != tokens_.end()) {
      known = true;
      if (now - it->second.read_at < token_ttl_) row = it->second.row;
    }
  }
  if (!row) {
    auto read = Read(request, digest, known, now, worker);
    if (auto* refused = std::get_if<http::Response>(&read)) {
      return std::move(*refused);
    }
    row = std::move(std::get<std::optional<registry::TokenRow>>(read));
    if (!row) return Unauthorized("the token is not known");
  }
  if (row->revoked_at) return Unauthorized("the token is revoked");
  Caller caller;
  caller.token_name = row->name;
  caller.scopes = registry::ParseScopes(row->scopes).value_or(0);
  return caller;
}

std::variant<std::optional<registry::TokenRow>, http::Response>
Authenticator::Read(const http::Request& request, const std::string& digest,
                    bool known, std::chrono::steady_clock::time_point now,
                    Worker& worker) {
  // A token the store does not know costs the client's address its
  // budget, so that guessing is slow; once that is spent (or owed), a
  // token not seen before is refused unread. A known token costs
  // nothing: hosts behind one address with a token each, or a burst on a
  // token not read yet, are not taken for a guesser.
  const std::string address =
      http::ClientKeyOf(ClientOf(request, trusted_proxies_));
  if (!known) {
    if (const Taken left = per_address_.Peek(address, Seconds(now));
        !left.allowed) {
      if (metrics_) metrics_->CountRateLimited();
      return RateLimited(left.retry_after, per_address_.burst());
    }
  }
  if (auto store = worker.Store(); !store) return worker.Failed(store.error());
  utils::Result<std::optional<registry::TokenRow>> read;
  auto done = worker.Read([&](registry::Store& store) -> utils::Result<void> {
    TARN_ASSIGN_OR_RETURN(registry::Transaction transaction,
                          registry::Transaction::ReadOnce(store));
    TARN_ASSIGN_OR_RETURN(read, store.FindToken(digest));
    return transaction.Commit();
  });
  if (!done) {
    LogFailure(request.request_id, done.error().message);
    return worker.Failed(done.error());
  }
  if (!*read || !registry::SameDigest((*read)->digest, digest)) {
    // Charged even past the budget: guesses let through at once by one
    // Peek each still cost their address one each.
    per_address_.Charge(address, Seconds(now));
    return std::optional<registry::TokenRow>();
  }
  std::lock_guard lock(mutex_);
  tokens_[digest] = CachedToken{**read, now};
  return *read;
}

}  // namespace tarn::registryd
