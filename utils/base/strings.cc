/*
 * Decodes, compares, trims and escapes byte strings without consulting the locale. The UTF-8 check
 * steps through the text by the lengths the decoder returns, and quoting turns bytes outside
 * printable ASCII into escapes, so its output is plain ASCII.
 */
#include "utils/base/strings.h"

#include <algorithm>

namespace utils {

std::optional<Utf8Char> DecodeUtf8(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b = byte(at);
  if (b < 0x80) return Utf8Char{b, 1};
  // 0xc0 and 0xc1 could only start overlong forms, so they get length 0, as do the continuation
  // bytes 0x80 to 0xbf.
  const size_t length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 ? 2 : 0;
  if (length == 0 || b > 0xf4 || at + length > text.size()) {
    return std::nullopt;
  }
  // Keeps the payload bits of the first byte: for 0xc3 0xa9 the mask is 0x1f, leaving 3, and the
  // loop makes (3 << 6) | 0x29 = 0xe9.
  char32_t code_point = b & (0xff >> (length + 1));
  for (size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xc0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (byte(at + k) & 0x3f);
  }
  // Indexed by length: the smallest code point that needs so many bytes. 0xe0 0x80 0x80 decodes to
  // 0, below 0x800, and is refused.
  const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < shortest[length] || code_point > 0x10ffff ||
      (code_point >= 0xd800 && code_point <= 0xdfff)) {
    return std::nullopt;
  }
  return Utf8Char{code_point, length};
}

bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = DecodeUtf8(text, i);
    if (!c) return false;
    i += c->length;
  }
  return true;
}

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
  // Empty text ends here too; past this point the search from the back must find a byte.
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

}  // namespace utils
