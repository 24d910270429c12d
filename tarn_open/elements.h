#ifndef TARN_TARN_OPEN_ELEMENTS_H_
#define TARN_TARN_OPEN_ELEMENTS_H_

// Inside the opening library: the element parsers that the form rule and
// the warnings share, and the scan of the form that the key ring stops at.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tarn_open/open_code.h"

namespace tarn::detail {

constexpr bool IsLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Dotted decimal without leading zeros, each number 0 to 255.
std::optional<std::array<uint8_t, 4>> ParseDottedDecimal(std::string_view s);

// Linux caps a link-layer address at 32 bytes.
inline constexpr size_t kMaxHardwareBytes = 32;

struct HardwareAddress {
  std::array<uint8_t, kMaxHardwareBytes> bytes{};
  size_t size = 0;
};

// Lowercase hex pairs joined by ":"; nullopt for any other text.
std::optional<HardwareAddress> ParseHardwareAddress(std::string_view s);

// The warning KeyRing::Open adds to a code that lacked its padding.
Warning CodeMayBeCutWarning();

// The fault of an opened text that never reaches its external address.
inline constexpr char kFewerThanThreeCarets[] =
    "the opened text holds fewer than three \"^\"";

enum class Scan { kWellFormed, kNeedMore, kProblem };

// Reads `start`, the start of an opened text, as far as the form rule
// goes: kWellFormed once the first three elements are complete and right;
// kProblem, setting `problem` to the first fault in the order of the text,
// as soon as no continuation can make it a machine code; else kNeedMore. On
// a whole text, kNeedMore means fewer than three "^". Wrong-key bytes show a
// fault within about a hundred bytes, so opening can stop early.
Scan ScanForm(std::string_view start, const char*& problem);

}  // namespace tarn::detail

#endif  // TARN_TARN_OPEN_ELEMENTS_H_
