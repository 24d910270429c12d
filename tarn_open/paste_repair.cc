// Readying a code as a person pasted it: CleanPrinted and CouldContinue.

#include <algorithm>
#include <array>
#include <cstdint>

#include "tarn_open/open_code.h"
#include "utils/base/strings.h"

namespace tarn {
namespace {

constexpr bool IsUrlAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_';
}

constexpr std::array<bool, 256> MakeUrlTable() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = IsUrlAlphabet(static_cast<char>(c));
  return table;
}
constexpr std::array<bool, 256> kUrlTable = MakeUrlTable();
// Both alphabets: a code as printed, or with the standard one's + and /.
constexpr std::array<bool, 256> kEitherAlphabet = [] {
  std::array<bool, 256> table = kUrlTable;
  table['+'] = table['/'] = true;
  return table;
}();

bool IsAsciiSpace(char c) {
  return utils::kAsciiSpace.find(c) != std::string_view::npos;
}

// Quotes that a mail program or word processor may put around a code.
constexpr std::string_view kQuotes[] = {
    "\"", "'", "`", "\u201c", "\u201d", "\u2018", "\u2019", "\u00ab", "\u00bb",
};

// Whether `c` may begin or end one of kQuotes.
bool MayBeQuote(char c) {
  return c == '"' || c == '\'' || c == '`' || c == '\xe2' || c == '\xc2' ||
         c == '\x9c' || c == '\x9d' || c == '\x98' || c == '\x99' ||
         c == '\xab' || c == '\xbb';
}

// `s` without surrounding white space and quotes, as many as there are.
std::string_view StripWrapping(std::string_view s) {
  for (;;) {
    s = utils::Trim(s);
    if (s.empty() || (!MayBeQuote(s.front()) && !MayBeQuote(s.back()))) {
      return s;
    }
    bool stripped = false;
    for (std::string_view quote : kQuotes) {
      if (s.starts_with(quote)) {
        s.remove_prefix(quote.size());
        stripped = true;
      }
      if (s.ends_with(quote)) {
        s.remove_suffix(quote.size());
        stripped = true;
      }
    }
    if (!stripped) return s;
  }
}

// How a byte is named in a reason: printable ASCII in quotes, else in hex.
std::string DescribeByte(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x21 && b <= 0x7e) return std::string("\"") + c + "\"";
  std::string name = "0x";
  utils::AppendHex(name, b);
  return name;
}

utils::ErrorValue NotBase64(std::string what) {
  return utils::ErrorValue{"not base64: " + std::move(what)};
}

// A code exactly as the tool prints it: URL-safe base64 in whole groups of
// four, at most two "=" at the end.
bool IsAsPrinted(std::string_view input) {
  size_t plain = 0;
  while (plain < input.size() &&
         kUrlTable[static_cast<uint8_t>(input[plain])]) {
    ++plain;
  }
  size_t padded = plain;
  while (padded < input.size() && padded - plain < 2 && input[padded] == '=') {
    ++padded;
  }
  return padded == input.size() && input.size() % 4 == 0 && !input.empty();
}

}  // namespace

std::expected<CleanedCode, utils::ErrorValue> CleanPrinted(
    std::string_view input) {
  std::string_view core = StripWrapping(input);
  if (core.empty()) {
    return std::unexpected(
        NotBase64("nothing is left once white space and "
                  "quotes are dropped"));
  }
  const size_t base = static_cast<size_t>(core.data() - input.data());

  // The code as the tool prints it needs no repair.
  if (IsAsPrinted(core)) return CleanedCode{std::string(core), {}};

  CleanedCode cleaned;
  cleaned.printed.reserve(core.size() + 2);
  size_t data_chars = 0;
  size_t pad_chars = 0;
  size_t first_pad = 0;
  for (size_t i = 0; i < core.size(); ++i) {
    char c = core[i];
    if (IsAsciiSpace(c)) {
      // A run of white space is a line break when it holds one; spaces
      // alone inside a code are not ours to guess about.
      size_t end = i;
      bool breaks = false;
      while (end < core.size() && IsAsciiSpace(core[end])) {
        breaks = breaks || core[end] == '\n' || core[end] == '\r';
        ++end;
      }
      if (!breaks) {
        return std::unexpected(
            NotBase64("white space at byte " + std::to_string(base + i)));
      }
      cleaned.repairs.line_breaks = true;
      i = end - 1;
      continue;
    }
    if (c == '=') {
      if (pad_chars == 0) first_pad = base + i;
      ++pad_chars;
      cleaned.printed += c;
      continue;
    }
    if (c == '+' || c == '/') {
      cleaned.repairs.alphabet = true;
      c = c == '+' ? '-' : '_';
    } else if (!IsUrlAlphabet(c)) {
      return std::unexpected(NotBase64("byte " + std::to_string(base + i) +
                                       " (" + DescribeByte(c) +
                                       ") is outside the alphabet"));
    }
    if (pad_chars > 0) {
      return std::unexpected(
          NotBase64("\"=\" at byte " + std::to_string(first_pad) +
                    " stands inside the code, not at its end"));
    }
    ++data_chars;
    cleaned.printed += c;
  }

  const size_t rest = data_chars % 4;
  if (rest == 1) {
    return std::unexpected(NotBase64(
        "its " + std::to_string(data_chars) +
        " characters are one more than whole groups of four: a character is "
        "missing or extra"));
  }
  const size_t needed = (4 - rest) % 4;
  if (pad_chars > needed) {
    return std::unexpected(NotBase64(std::to_string(pad_chars) +
                                     " \"=\" where " + std::to_string(needed) +
                                     " belong" + (needed == 1 ? "s" : "")));
  }
  if (pad_chars < needed) {
    cleaned.printed.append(needed - pad_chars, '=');
    cleaned.repairs.padding = true;
  }
  return cleaned;
}

bool CouldContinue(std::string_view line) {
  std::string_view core = StripWrapping(line);
  // A code as printed most often ends in its padding: told by its last
  // character alone.
  auto either = [](char c) { return kEitherAlphabet[static_cast<uint8_t>(c)]; };
  return !core.empty() && either(core.back()) &&
         std::all_of(core.begin(), core.end(), either);
}

bool LooksLikeCodeArgument(std::string_view arg) {
  constexpr size_t kShortestCode = 22;
  return arg.size() >= kShortestCode &&
         std::all_of(arg.begin(), arg.end(), [](char c) {
           return IsUrlAlphabet(c) || c == '+' || c == '/' || c == '=';
         });
}

}  // namespace tarn
