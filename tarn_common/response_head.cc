/*
 * Reads header lines one at a time into the state of the latest answer: a status line resets that
 * state, header fields fill it, and the blank line after a final status freezes it. The byte count
 * alone runs on across answers and trailers.
 */
#include "tarn_common/response_head.h"

#include <charconv>

#include "utils/base/strings.h"

namespace tarn {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

}  // namespace

utils::ErrorValue ResponseHead::OverLimit(size_t limit) {
  return utils::ErrorValue{"response headers over " + std::to_string(limit) +
                           " bytes"};
}

std::expected<void, utils::ErrorValue> ResponseHead::Add(
    std::string_view line) {
  seen_ += line.size();
  if (seen_ > limit_) return std::unexpected(OverLimit(limit_));
  if (complete_) return {};  // trailers
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim one): forget the last.
    size_t space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
      // "HTTP/2 404 " gives 404; with no digits here, from_chars leaves status at 0.
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    status_ = status;
    gzip_ = encoding_seen_ = false;
    location_.clear();
    return {};
  }
  if (utils::Trim(line, kBlanks).empty()) {
    // After a 1xx block the flag stays false, so the final answer's status line is still read.
    if (status_ >= 200) complete_ = true;
    return {};
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view name = line.substr(0, colon);
  std::string_view value = utils::Trim(line.substr(colon + 1), kBlanks);
  if (utils::EqualsIgnoringAsciiCase(name, "content-encoding") &&
      !encoding_seen_) {
    encoding_seen_ = true;
    gzip_ = utils::EqualsIgnoringAsciiCase(value, "gzip");
  } else if (utils::EqualsIgnoringAsciiCase(name, "location")) {
    // A later Location replaces an earlier one, even with an empty value.
    location_ = value;
  }
  return {};
}

}  // namespace tarn
