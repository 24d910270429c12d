#ifndef TARN_TARN_COMMON_REDIRECT_H_
#define TARN_TARN_COMMON_REDIRECT_H_

// Whether an answer sends the client on, and where.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/base/error_value.h"

namespace tarn {

// Requests sent in all, redirects included.
inline constexpr int kIpServiceMaxRequests = 10;

// "Get <url, quoted>": what every failure of a request of `url` starts with.
std::string RequestContext(std::string_view url);

// 301, 302, 303, 307 and 308: the answers that send the client elsewhere.
bool IsRedirectStatus(long status);

// What follows the answer to request number `requests_made` (1-based), with
// status `status` and the absolute redirect target `target` resolved from
// its Location header (nullopt when there was none). nullopt: this is the
// final answer, whose body is the result. A URL: request it next. An error
// (a failed request): the target is not http or https, or the tenth answer
// is a redirect too ("... stopped after 10 redirects").
std::expected<std::optional<std::string>, utils::ErrorValue> NextHop(
    long status, std::optional<std::string_view> target, int requests_made);

}  // namespace tarn

#endif  // TARN_TARN_COMMON_REDIRECT_H_
