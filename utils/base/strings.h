#ifndef TARN_UTILS_BASE_STRINGS_H_
#define TARN_UTILS_BASE_STRINGS_H_

// Byte-string helpers shared by both sides. ASCII only, locale-free: the
// texts here are protocol fields and identifiers, not prose.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/base/error_value.h"

namespace utils {

// The character that starts at byte `at` of `text`, if well-formed UTF-8
// starts there: no stray continuation byte, no overlong form, no
// surrogate, nothing past U+10FFFF.
struct Utf8Char {
  char32_t code_point;
  size_t length;  // in bytes
};
std::optional<Utf8Char> DecodeUtf8(std::string_view text, size_t at);

// Whether all of `text` is well-formed UTF-8.
bool IsUtf8(std::string_view text);

inline constexpr char kHexDigits[] = "0123456789abcdef";

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLower(std::string_view text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Appends `byte` as two lowercase hexadecimal digits.
void AppendHex(std::string& out, uint8_t byte);

// The six ASCII white-space bytes of isspace in the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// `text` without leading and trailing bytes found in `bytes`.
std::string_view Trim(std::string_view text,
                      std::string_view bytes = kAsciiSpace);

// `bytes` in double quotes, safe to show on a terminal: \" \\ \t \n \r, and
// \xNN for every other control byte, 0x7F and bytes from 0x80 up. Every text
// from outside (the network, the environment, a path, an argument) goes
// through this before it stands in a message.
std::string QuoteForMessage(std::string_view bytes);

}  // namespace utils

#endif  // TARN_UTILS_BASE_STRINGS_H_
