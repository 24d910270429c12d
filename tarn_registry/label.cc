// The rules of a label (LabelProblem, decision.h): what it may hold, and
// where, so that two labels that differ only in what no one sees are not
// both taken.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarn_registry/decision.h"
#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

// Code points a label may not hold, or not at either end, because two
// labels that differ only in them look alike (or print reordered).
struct CodePoints {
  char32_t first, last;
};

// Unicode 15.0 general category Cf (format), every range of
// DerivedGeneralCategory.txt: invisible, or steering how the text around
// them is shown.
constexpr CodePoints kFormatCharacters[] = {
    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},
    {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},
    {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},
    {0x202a, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},
    {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
};

// Of those, the ones that change the direction of what follows
// (Bidi_Control in PropList.txt).
constexpr CodePoints kBidiControls[] = {
    {0x061c, 0x061c}, {0x200e, 0x200f}, {0x202a, 0x202e}, {0x2066, 0x2069}};

// Unicode 15.0 White_Space (PropList.txt) above ASCII. U+0085 is a C1
// control and U+2028/2029 are refused anywhere, so both are never reached.
constexpr CodePoints kWideWhiteSpace[] = {
    {0x0085, 0x0085}, {0x00a0, 0x00a0}, {0x1680, 0x1680}, {0x2000, 0x200a},
    {0x2028, 0x2029}, {0x202f, 0x202f}, {0x205f, 0x205f}, {0x3000, 0x3000}};

bool Among(std::span<const CodePoints> table, char32_t c) {
  return std::any_of(table.begin(), table.end(), [&](const CodePoints& r) {
    return r.first <= c && c <= r.last;
  });
}

// "U+200B": at least four upper-case hexadecimal digits.
std::string CodePointName(char32_t c) {
  std::string digits;
  for (; c != 0 || digits.size() < 4; c >>= 4) {
    digits.insert(digits.begin(), "0123456789ABCDEF"[c & 0xf]);
  }
  return "U+" + digits;
}

// What is wrong with code point `c` at byte `at` (1-based) of a label,
// wherever it stands.
std::optional<std::string> CodePointProblem(char32_t c, size_t at) {
  std::string what;
  if (c == 0x2028 || c == 0x2029) {
    what = "a line or paragraph separator";
  } else if (Among(kBidiControls, c)) {
    what = "a bidirectional control";
  } else if (Among(kFormatCharacters, c)) {
    what = "an invisible format character";
  } else {
    return std::nullopt;
  }
  return "the label holds " + what + " (" + CodePointName(c) + ") at byte " +
         std::to_string(at);
}

}  // namespace

std::optional<std::string> LabelProblem(std::string_view label) {
  constexpr size_t kMaxLabel = 200;
  if (label.empty()) return "the label is empty";
  if (label.size() > kMaxLabel) {
    return "the label is longer than " + std::to_string(kMaxLabel) + " bytes";
  }
  // The first and the last code point, and where the last one starts.
  char32_t first = 0, last = 0;
  size_t last_at = 0;
  for (size_t i = 0; i < label.size();) {
    const auto c = utils::DecodeUtf8(label, i);
    if (!c) return "the label is not UTF-8 at byte " + std::to_string(i + 1);
    const char32_t code_point = c->code_point;
    // C0, DEL and C1.
    if (code_point < 0x20 || (code_point >= 0x7f && code_point < 0xa0)) {
      return "the label holds a control character at byte " +
             std::to_string(i + 1);
    }
    if (auto problem = CodePointProblem(code_point, i + 1)) return problem;
    if (i == 0) first = code_point;
    last = code_point;
    last_at = i + 1;
    i += c->length;
  }
  if (label.front() == ' ' || label.back() == ' ') {
    return "the label begins or ends with a space";
  }
  if (Among(kWideWhiteSpace, first)) {
    return "the label begins with white space (" + CodePointName(first) +
           ") at byte 1";
  }
  if (Among(kWideWhiteSpace, last)) {
    return "the label ends with white space (" + CodePointName(last) +
           ") at byte " + std::to_string(last_at);
  }
  // Standard input takes such a line for a comment and skips it.
  if (label.front() == '#') {
    return "the label begins with \"#\", which marks a comment on standard "
           "input";
  }
  return std::nullopt;
}

}  // namespace tarn::registry
