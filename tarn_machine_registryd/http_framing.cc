/*
 * Refuses a request whose head could be read in more than one way. CheckFraming looks at the
 * method and the target, then walks the headers once, checking names and gathering the values of
 * four of them, and last judges those values by count and content. The first check that fails
 * gives the answer, so their order decides which message or status a head with several faults
 * gets. Nothing is kept between calls.
 */
#include "tarn_machine_registryd/http_framing.h"

#include <algorithm>

#include "utils/base/strings.h"

namespace tarn::http {
namespace {

// RFC 9110's token: what a method and a header's name are made of.
bool IsToken(std::string_view text) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  // The empty text needs its own test: all_of is true of no characters.
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z') || kMarks.find(c) != std::string_view::npos;
  });
}

// Visible ASCII only: no space, CR, LF, NUL or other control byte.
bool IsVisible(std::string_view text) {
  // Empty text passes, as the query of a target without a '?' must.
  return std::ranges::all_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f;
  });
}

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

Response Refused(int status, std::string_view code, std::string_view message) {
  Response response = ErrorResponse(status, code, message);
  response.headers.emplace_back("Connection", "close");
  return response;
}

Response BadRequest(std::string_view message) {
  return Refused(400, "bad_request", message);
}

}  // namespace

std::optional<Response> CheckFraming(
    std::string_view method, std::string_view version, std::string_view path,
    std::string_view query,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  if (!IsToken(method)) return BadRequest("the method is not a token");
  // The '?' between them is visible itself: no target made again.
  if (!IsVisible(path) || !IsVisible(query)) {
    return BadRequest("the request target holds a space or a control byte");
  }
  // Every occurrence is kept, in order, since repeats are what the checks below look for.
  std::vector<std::string_view> hosts, lengths, codings, authorizations;
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) {
      return BadRequest("a header's name is not a token");
    }
    const std::string_view trimmed = utils::Trim(value);
    if (name == "host") hosts.push_back(trimmed);
    if (name == "content-length") lengths.push_back(trimmed);
    if (name == "transfer-encoding") codings.push_back(trimmed);
    if (name == "authorization") authorizations.push_back(trimmed);
  }
  if (version == "HTTP/1.1" && hosts.empty()) {
    return BadRequest("an HTTP/1.1 request needs a Host header");
  }
  if (hosts.size() > 1) return BadRequest("more than one Host header");
  // Lengths are compared as text, not by value: "2" twice passes, "2" and "02" disagree. An empty
  // value, "+2" or "2, 30" already fails IsDigits.
  for (std::string_view length : lengths) {
    if (!IsDigits(length)) {
      return BadRequest("Content-Length is not a number");
    }
    if (length != lengths.front()) {
      return BadRequest("Content-Length headers that disagree");
    }
  }
  if (!codings.empty()) {
    if (!lengths.empty()) {
      return BadRequest("both Content-Length and Transfer-Encoding");
    }
    if (version != "HTTP/1.1") {
      return BadRequest("Transfer-Encoding before HTTP/1.1");
    }
    // A list in one header, "gzip, chunked", fails the comparison, and "chunked" sent twice fails
    // the count.
    if (codings.size() != 1 ||
        !utils::EqualsIgnoringAsciiCase(codings[0], "chunked")) {
      return Refused(501, "not_implemented",
                     "the one transfer coding taken is chunked");
    }
  }
  if (authorizations.size() > 1) {
    return BadRequest("more than one Authorization header");
  }
  return std::nullopt;
}

}  // namespace tarn::http
