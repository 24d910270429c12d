/*
 * Strict parsers for dotted-decimal and colon-separated hardware addresses: each accepts the whole
 * text or returns nullopt, never a partial result.
 */
#include "tarn_open/elements.h"

#include "utils/base/strings.h"

namespace tarn::detail {

std::optional<std::array<uint8_t, 4>> ParseDottedDecimal(std::string_view s) {
  std::array<uint8_t, 4> octets{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t digits = 0;
    unsigned value = 0;
    // Up to four digits are read so that "1234" is seen to be too long, while `value` stays at
    // most 9999.
    while (digits < s.size() && digits < 4 && s[digits] >= '0' &&
           s[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    if (digits > 1 && s.front() == '0') return std::nullopt;
    octets[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
    s.remove_prefix(digits);
  }
  if (!s.empty()) return std::nullopt;
  return octets;
}

std::optional<HardwareAddress> ParseHardwareAddress(std::string_view s) {
  HardwareAddress address;
  // n pairs take 3n - 1 characters: 17 for 6 bytes, 95 at most. Empty text fails too (1 % 3 is 1),
  // and s[i + 1] below stays in range.
  if ((s.size() + 1) % 3 != 0 || s.size() > kMaxHardwareBytes * 3 - 1) {
    return std::nullopt;
  }
  for (size_t i = 0; i < s.size(); i += 3) {
    if (!IsLowerHex(s[i]) || !IsLowerHex(s[i + 1])) return std::nullopt;
    if (i + 2 < s.size() && s[i + 2] != ':') return std::nullopt;
    address.bytes[address.size++] = static_cast<uint8_t>(
        utils::HexValue(s[i]) << 4 | utils::HexValue(s[i + 1]));
  }
  return address;
}

}  // namespace tarn::detail
