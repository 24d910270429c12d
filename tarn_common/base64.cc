#include "tarn_common/base64.h"

#include <array>
#include <cstdint>

#include "tarn_common/tarn_aes.h"

namespace tarn {
namespace {

// Written by hand: OpenSSL's EVP_DecodeBlock has no URL-safe alphabet and
// neither it nor the BIO filter follows our rules for line breaks, padding
// and trailing bits.
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> reverse{};
  reverse.fill(-1);
  for (int i = 0; i < 64; ++i) {
    reverse[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return reverse;
}
constexpr std::array<int8_t, 256> kReverse = MakeReverse();

std::unexpected<utils::ErrorValue> DecodeError(std::string what) {
  return std::unexpected(utils::ErrorValue{"base64: " + std::move(what)});
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its
// first byte does not begin one. Follows the well-formed byte sequences of
// Unicode (table 3-7), so overlong forms and surrogates are refused.
size_t Utf8SequenceLength(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto continuation = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  uint8_t b = at(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return continuation(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = b == 0xED ? 0x9F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    uint8_t lo = b == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) && continuation(3) ? 4
                                                                         : 0;
  }
  return 0;
}

}  // namespace

std::string StringByte(std::string_view text) {
  // By hand: iconv and ICU decode UTF-8 but not with one U+FFFD per
  // offending byte, which fixes how many bytes the sealed text has.
  std::string bytes;
  bytes.reserve(text.size());
  while (!text.empty()) {
    size_t length = Utf8SequenceLength(text);
    uint32_t code_point;
    if (length == 0) {
      code_point = 0xFFFD;
      length = 1;
    } else if (length == 1) {
      code_point = static_cast<uint8_t>(text[0]);
    } else {
      code_point = static_cast<uint8_t>(text[0]) & (0x7F >> length);
      for (size_t i = 1; i < length; ++i) {
        code_point = (code_point << 6) | (static_cast<uint8_t>(text[i]) & 0x3F);
      }
    }
    bytes.push_back(static_cast<char>(code_point & 0xFF));
    text.remove_prefix(length);
  }
  return bytes;
}

std::string EncodeBase64Url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// Decodes `chars`, of whole groups of four with its padding at the end
// only, four characters at a time; false when a character is outside the
// alphabet (then nothing is said: the caller looks again to say where).
bool DecodeGroups(std::string_view chars, std::string& bytes) {
  size_t data_chars = chars.size();
  while (data_chars > 0 && chars[data_chars - 1] == '=') --data_chars;
  auto value = [&](size_t i) {
    return static_cast<int32_t>(kReverse[static_cast<uint8_t>(chars[i])]);
  };
  const size_t whole = data_chars / 4 * 4;
  const size_t rest = data_chars - whole;
  bytes.resize(whole / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  char* out = bytes.data();
  int32_t bad = 0;
  for (size_t i = 0; i < whole; i += 4) {
    const int32_t a = value(i), b = value(i + 1), c = value(i + 2),
                  d = value(i + 3);
    bad |= a | b | c | d;
    const auto group = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *out++ = static_cast<char>(group >> 16);
    *out++ = static_cast<char>(group >> 8 & 0xFF);
    *out++ = static_cast<char>(group & 0xFF);
  }
  // A last group of two or three characters gives one or two bytes, the
  // leftover bits of its last character carrying no data.
  if (rest >= 2) {
    const int32_t a = value(whole), b = value(whole + 1),
                  c = rest == 3 ? value(whole + 2) : 0;
    bad |= a | b | c;
    const auto group = static_cast<uint32_t>(a << 18 | b << 12 | c << 6);
    *out++ = static_cast<char>(group >> 16);
    if (rest == 3) *out++ = static_cast<char>(group >> 8 & 0xFF);
  }
  return bad >= 0;
}

}  // namespace

std::expected<std::string, utils::ErrorValue> DecodeBase64Url(
    std::string_view text) {
  // The code as printed: no line break, whole groups, its padding (at most
  // two) at the end; decoded in one pass where it lies. A line break or an
  // "=" before the padding is outside the alphabet, and sends it below.
  size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') {
    ++pad;
  }
  std::string bytes;
  if (text.size() % 4 == 0 && pad <= 2 && DecodeGroups(text, bytes)) {
    return bytes;
  }
  // Anything else is checked character by character, line breaks counted,
  // so that a fault is named where it is in `text`.
  size_t breaks = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (kReverse[static_cast<uint8_t>(c)] >= 0 || c == '=') continue;
    if (c == '\n' || c == '\r') {
      ++breaks;
      continue;
    }
    return DecodeError("illegal character at offset " + std::to_string(i));
  }
  std::string joined;
  std::string_view chars = text;
  if (breaks != 0) {
    joined.reserve(text.size() - breaks);
    for (char c : text) {
      if (c != '\n' && c != '\r') joined += c;
    }
    chars = joined;
  }
  if (chars.size() % 4 != 0) {
    return DecodeError("input does not fill whole groups of four characters");
  }
  const size_t pad_start = chars.find('=');
  if (pad_start != std::string_view::npos &&
      (chars.size() - pad_start > 2 ||
       chars.find_first_not_of('=', pad_start) != std::string_view::npos)) {
    return DecodeError("padding at offset " + std::to_string(pad_start) +
                       " is misplaced");
  }
  DecodeGroups(chars, bytes);  // every character was checked above
  return bytes;
}

std::string Base64Encode(const Key& key, std::string_view text) {
  auto sealed = Encrypt(key, StringByte(text));
  return sealed ? EncodeBase64Url(*sealed) : std::string();
}

std::string Base64Encode(std::string_view text) {
  auto key = LoadKey();
  return key ? Base64Encode(*key, text) : std::string();
}

Opened Base64Decode(const Key& key, std::string_view printed) {
  auto sealed = DecodeBase64Url(printed);
  if (!sealed) return Opened{"", sealed.error()};
  return Opened{Decrypt(key, std::move(*sealed)).value_or(""), std::nullopt};
}

Opened Base64Decode(std::string_view printed) {
  auto sealed = DecodeBase64Url(printed);
  if (!sealed) return Opened{"", sealed.error()};
  return Opened{Decrypt(std::move(*sealed)).value_or(""), std::nullopt};
}

}  // namespace tarn
