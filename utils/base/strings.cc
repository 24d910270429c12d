#include "utils/base/strings.h"

#include <algorithm>

namespace utils {

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, {}, [](char c) { return AsciiLower(c); },
      [](char c) { return AsciiLower(c); });
}

void AppendHex(std::string& out, uint8_t byte) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xf];
}

std::string_view Trim(std::string_view text, std::string_view bytes) {
  size_t begin = text.find_first_not_of(bytes);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(bytes);
  return text.substr(begin, end - begin + 1);
}

std::string QuoteForMessage(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (b >= 0x20 && b < 0x7f) {
          out += c;
        } else {
          out += "\\x";
          AppendHex(out, b);
        }
    }
  }
  out += '"';
  return out;
}

std::expected<std::optional<std::string_view>, ErrorValue> OptionValue(
    std::string_view name, std::string_view what,
    std::span<const std::string_view> args, size_t& i) {
  std::string_view arg = args[i];
  if (!arg.starts_with(name)) return std::nullopt;
  std::string_view rest = arg.substr(name.size());
  std::string_view value;
  if (rest.empty()) {
    if (i + 1 < args.size()) value = args[++i];
  } else if (rest.starts_with('=')) {
    value = rest.substr(1);
  } else {
    return std::nullopt;
  }
  if (value.empty()) {
    return std::unexpected(
        ErrorValue{std::string(name) + " needs " + std::string(what)});
  }
  return value;
}

}  // namespace utils
