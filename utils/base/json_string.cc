#include "utils/base/json_string.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "utils/base/strings.h"

namespace utils {
namespace {

// The bytes written as they are: printable ASCII but the quote and the
// backslash, and with kUtf8 every byte from 0x80 up.
constexpr std::array<bool, 256> MakePlain(bool keep_high) {
  std::array<bool, 256> plain{};
  for (int b = 0; b < 256; ++b) {
    plain[b] = (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') ||
               (keep_high && b >= 0x80);
  }
  return plain;
}
constexpr std::array<bool, 256> kPlainAscii = MakePlain(false);
constexpr std::array<bool, 256> kPlainUtf8 = MakePlain(true);

void AppendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      AppendHex(out, b);
  }
}

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;

// Whether any byte of `w` is below `n` (n <= 128): no byte below it is
// missed, though a byte above one that is may be reported too.
constexpr uint64_t AnyBelow(uint64_t w, uint64_t n) {
  return (w - kOnes * n) & ~w & kHighs;
}
constexpr uint64_t AnyEqual(uint64_t w, uint64_t v) {
  const uint64_t x = w ^ (kOnes * v);
  return (x - kOnes) & ~x & kHighs;
}

// Whether the eight bytes at `p` may all be plain: a false answer only
// sends them through the table a byte at a time.
bool WordPlain(const char* p, bool keep_high) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  uint64_t special = AnyBelow(w, 0x20) | AnyEqual(w, '"') | AnyEqual(w, '\\') |
                     AnyEqual(w, 0x7f);
  if (!keep_high) special |= w & kHighs;
  return special == 0;
}

// The end of the run of plain bytes from `at`.
const char* PlainEnd(const char* at, const char* end, bool keep_high) {
  const std::array<bool, 256>& plain = keep_high ? kPlainUtf8 : kPlainAscii;
  while (end - at >= 8 && WordPlain(at, keep_high)) at += 8;
  while (at != end && plain[static_cast<uint8_t>(*at)]) ++at;
  return at;
}

}  // namespace

size_t JsonPlainPrefix(std::string_view bytes) {
  const char* begin = bytes.data();
  return static_cast<size_t>(PlainEnd(begin, begin + bytes.size(), false) -
                             begin);
}

void AppendJsonStringBody(std::string& out, std::string_view bytes,
                          JsonHighBytes high) {
  const bool keep_high = high == JsonHighBytes::kUtf8;
  // Runs of plain bytes in one append each, between the bytes escaped.
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  while (at != end) {
    const char* run = at;
    at = PlainEnd(at, end, keep_high);
    out.append(run, static_cast<size_t>(at - run));
    if (at == end) break;
    AppendEscape(out, static_cast<unsigned char>(*at++));
  }
}

std::optional<JsonByteEscape> ReadJsonByteEscape(std::string_view text) {
  if (text.empty()) return std::nullopt;
  switch (text[0]) {
    case '"':
    case '\\':
      return JsonByteEscape{text[0], 1};
    case 'b':
      return JsonByteEscape{'\b', 1};
    case 'f':
      return JsonByteEscape{'\f', 1};
    case 'n':
      return JsonByteEscape{'\n', 1};
    case 'r':
      return JsonByteEscape{'\r', 1};
    case 't':
      return JsonByteEscape{'\t', 1};
    case 'u': {
      if (text.size() < 5 || text.substr(1, 2) != "00") return std::nullopt;
      const int high = HexValue(text[3]);
      const int low = HexValue(text[4]);
      if (high < 0 || low < 0) return std::nullopt;
      return JsonByteEscape{static_cast<char>(high * 16 + low), 5};
    }
    default:
      return std::nullopt;
  }
}

void AppendJsonString(std::string& out, std::string_view bytes,
                      JsonHighBytes high) {
  out += '"';
  AppendJsonStringBody(out, bytes, high);
  out += '"';
}

}  // namespace utils
