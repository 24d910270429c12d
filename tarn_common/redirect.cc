/*
 * Decides, after an answer, whether the client stops, requests another URL or fails: final answers
 * are sorted out first, then the request count, then the scheme.
 */
#include "tarn_common/redirect.h"

#include "utils/base/strings.h"

namespace tarn {

std::string RequestContext(std::string_view url) {
  return "Get " + utils::QuoteForMessage(url);
}

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

std::expected<std::optional<std::string>, utils::ErrorValue> NextHop(
    long status, std::optional<std::string_view> target, int requests_made) {
  if (!IsRedirectStatus(status) || !target || target->empty()) {
    return std::nullopt;
  }
  // Dereferences target, so it may run only after the check above has ruled out nullopt.
  auto fail = [&](const std::string& reason) {
    return std::unexpected(
        utils::ContextError(RequestContext(*target), reason));
  };
  if (requests_made >= kIpServiceMaxRequests) {
    return fail("stopped after " + std::to_string(kIpServiceMaxRequests) +
                " redirects");
  }
  size_t colon = target->find(':');
  std::string scheme = utils::AsciiLower(
      colon == std::string_view::npos ? "" : target->substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    return fail("unsupported protocol scheme " +
                utils::QuoteForMessage(scheme));
  }
  return std::string(*target);
}

}  // namespace tarn
