/*
 * Decides whether bytes form a machine code, from the whole text or from its start alone.
 * ParseMachineCode cuts the text at its first three "^" through MachineCode::Split, and
 * FormProblem then names the first fault from left to right. ScanForm makes matching checks on a
 * start of unknown length and asks for more while it could still grow into a well-formed code. The
 * two share their rules and messages, so a change to one needs the same change in the other.
 */
#include "tarn_open/open_code.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tarn_open/elements.h"

namespace tarn {
namespace {

using detail::kFewerThanThreeCarets;
using detail::ParseDottedDecimal;
using detail::ParseHardwareAddress;

// The first reason `code` is not well-formed; nullptr when it is.
constexpr char kProductBreakOrSpace[] =
    "the product identifier holds a line break or a space, which the tool "
    "never keeps";
constexpr char kHardwareNotPairs[] =
    "the hardware address is not lowercase hexadecimal pairs joined by \":\"";
constexpr char kInternalNotDotted[] =
    "the internal address is not a dotted-decimal IPv4 address";

bool HoldsBreakOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return c == '\n' || c == '\r' || c == ' '; });
}

const char* FormProblem(const MachineCode& code) {
  std::string_view product = code.product_id();
  if (product.empty()) return "the product identifier is empty";
  // The tool drops line breaks and spaces from the product identifier and
  // keeps every other byte; what is merely odd is for the warnings.
  if (HoldsBreakOrSpace(product)) return kProductBreakOrSpace;
  if (!code.hardware_address().empty() &&
      !ParseHardwareAddress(code.hardware_address())) {
    return kHardwareNotPairs;
  }
  if (!code.internal_address().empty() &&
      !ParseDottedDecimal(code.internal_address())) {
    return kInternalNotDotted;
  }
  return nullptr;
}

// Whether `s` may begin a hardware address: lowercase hex pairs joined by
// ":", no longer than the longest.
bool MayBeginHardwareAddress(std::string_view s) {
  // 32 pairs take 32 * 3 - 1 = 95 characters, as no ":" follows the last.
  if (s.size() > detail::kMaxHardwareBytes * 3 - 1) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // In "00:1" places 0, 1 and 3 must be digits and place 2 the colon; a start may end inside a
    // pair.
    if (i % 3 == 2 ? s[i] != ':' : !detail::IsLowerHex(s[i])) return false;
  }
  return true;
}

bool MayBeginDottedDecimal(std::string_view s) {
  return s.size() <= 15 && std::all_of(s.begin(), s.end(), [](char c) {
           return c == '.' || (c >= '0' && c <= '9');
         });
}

}  // namespace

namespace detail {

// Sets `problem` only along with kProblem. Bytes that follow can change neither kProblem nor
// kWellFormed; only kNeedMore calls for a longer start.
Scan ScanForm(std::string_view start, const char*& problem) {
  const size_t npos = std::string_view::npos;
  size_t first = start.find('^');
  std::string_view product = start.substr(0, first);
  // With no "^" yet, an empty product identifier may still grow, so it is no fault.
  if (first != npos && product.empty()) {
    problem = "the product identifier is empty";
    return Scan::kProblem;
  }
  if (HoldsBreakOrSpace(product)) {
    problem = kProductBreakOrSpace;
    return Scan::kProblem;
  }
  if (first == npos) return Scan::kNeedMore;
  size_t second = start.find('^', first + 1);
  std::string_view hardware =
      start.substr(first + 1, second == npos ? npos : second - first - 1);
  // An open element gets the looser test, a closed one must be empty or parse whole: "0a:" passes
  // until a "^" follows it.
  if (second == npos ? !MayBeginHardwareAddress(hardware)
                     : !hardware.empty() && !ParseHardwareAddress(hardware)) {
    problem = kHardwareNotPairs;
    return Scan::kProblem;
  }
  if (second == npos) return Scan::kNeedMore;
  size_t third = start.find('^', second + 1);
  std::string_view internal =
      start.substr(second + 1, third == npos ? npos : third - second - 1);
  if (third == npos ? !MayBeginDottedDecimal(internal)
                    : !internal.empty() && !ParseDottedDecimal(internal)) {
    problem = kInternalNotDotted;
    return Scan::kProblem;
  }
  return third == npos ? Scan::kNeedMore : Scan::kWellFormed;
}

}  // namespace detail

std::string_view MachineCode::Element(int i) const {
  // For "a^b^c^d" carets_ is {1, 3, 5}, so element 1 runs from 2 up to 3. Offsets, unlike stored
  // views, stay right when the object is copied or moved.
  size_t begin = i == 0 ? 0 : carets_[static_cast<size_t>(i - 1)] + 1;
  size_t end = i == 3 ? text_.size() : carets_[static_cast<size_t>(i)];
  return std::string_view(text_).substr(begin, end - begin);
}

std::optional<MachineCode> MachineCode::Split(std::string text) {
  std::array<size_t, 3> carets{};
  size_t from = 0;
  for (size_t& caret : carets) {
    // A "^" at the very end makes `from` the text's size, where find gives npos.
    caret = text.find('^', from);
    if (caret == std::string::npos) return std::nullopt;
    from = caret + 1;
  }
  return MachineCode(std::move(text), carets);
}

std::expected<MachineCode, utils::ErrorValue> ParseMachineCode(
    std::string text) {
  auto code = MachineCode::Split(std::move(text));
  if (!code) return std::unexpected(utils::ErrorValue{kFewerThanThreeCarets});
  if (const char* problem = FormProblem(*code)) {
    return std::unexpected(utils::ErrorValue{problem});
  }
  return std::move(*code);
}

std::string_view VerdictText(OpenVerdict verdict) {
  switch (verdict) {
    case OpenVerdict::kOpened:
      return "opened";
    case OpenVerdict::kWrongKeyOrDamaged:
      return "wrong key or damaged";
    case OpenVerdict::kUnreadable:
      return "unreadable";
  }
  return "unreadable";
}

}  // namespace tarn
