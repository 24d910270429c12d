#ifndef TARN_MACHINE_REGISTRYD_HTTP_FRAMING_H_
#define TARN_MACHINE_REGISTRYD_HTTP_FRAMING_H_

// Whether a request's head frames it one way only: two readers of the
// same bytes (a proxy in front, the daemon) must not see two different
// requests in them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn_machine_registryd/http_server.h"

namespace tarn::http {

// The answer to a request whose head is refused (400, or 501 for a
// transfer coding other than chunked), with Connection: close: what
// follows the head cannot be told apart from another request. Nothing
// when the head is sound. `headers` as Request keeps them, names in
// lowercase, in the order sent; `path` and `query` the request line's
// target, raw, before and after its first '?' (as Request keeps them).
std::optional<Response> CheckFraming(
    std::string_view method, std::string_view version, std::string_view path,
    std::string_view query,
    const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace tarn::http

#endif  // TARN_MACHINE_REGISTRYD_HTTP_FRAMING_H_
