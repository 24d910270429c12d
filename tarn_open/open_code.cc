#include "tarn_open/open_code.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tarn_common/base64.h"
#include "tarn_common/tarn_aes.h"
#include "tarn_open/cfb_opener.h"
#include "tarn_open/elements.h"
#include "utils/base/strings.h"

namespace tarn {
namespace {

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

constexpr char kFewerThanThreeCarets[] =
    "the opened text holds fewer than three \"^\"";

// Whether `s` may begin a hardware address: lowercase hex pairs joined by
// ":", no longer than the longest.
bool MayBeginHardwareAddress(std::string_view s) {
  if (s.size() > detail::kMaxHardwareBytes * 3 - 1) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i % 3 == 2 ? s[i] != ':' : !detail::IsLowerHex(s[i])) return false;
  }
  return true;
}

bool MayBeginDottedDecimal(std::string_view s) {
  return s.size() <= 15 && std::all_of(s.begin(), s.end(), [](char c) {
           return c == '.' || (c >= '0' && c <= '9');
         });
}

enum class Scan { kWellFormed, kNeedMore, kProblem };

// Reads `start`, the start of an opened text, as far as the form rule
// goes: kWellFormed once the first three elements are complete and right;
// kProblem, setting `problem` to the first fault in the order of the text,
// as soon as no continuation can make it a machine code; else kNeedMore. On
// a whole text, kNeedMore means fewer than three "^". Wrong-key bytes show a
// fault within about a hundred bytes, so opening can stop early.
Scan ScanForm(std::string_view start, const char*& problem) {
  const size_t npos = std::string_view::npos;
  size_t first = start.find('^');
  std::string_view product = start.substr(0, first);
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

}  // namespace

std::string_view MachineCode::Element(int i) const {
  size_t begin = i == 0 ? 0 : carets_[static_cast<size_t>(i - 1)] + 1;
  size_t end = i == 3 ? text_.size() : carets_[static_cast<size_t>(i)];
  return std::string_view(text_).substr(begin, end - begin);
}

std::optional<MachineCode> MachineCode::Split(std::string text) {
  std::array<size_t, 3> carets{};
  size_t from = 0;
  for (size_t& caret : carets) {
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

std::string_view VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOpened:
      return "opened";
    case Verdict::kWrongKeyOrDamaged:
      return "wrong key or damaged";
    case Verdict::kUnreadable:
      return "unreadable";
  }
  return "unreadable";
}

namespace {

struct Attempt {
  std::optional<MachineCode> code;
  std::string problem;     // when there is no code
  bool ruled_out = false;  // the problem lies in the start: see OpenResult
};

// Opens `sealed` under one key only as far as it takes to tell: bytes that
// are no machine code show it early, so the work done for a wrong key does
// not grow with the length of the code.
Attempt OpenUnder(CfbOpener& opener, std::string_view sealed) {
  Attempt attempt;
  if (auto begun = opener.Begin(sealed); !begun) {
    attempt.problem = std::move(begun.error().message);
    return attempt;
  }
  const std::string_view body = sealed.substr(kIvSize);
  // Grown with what is opened, so that a wrong key costs no buffer of the
  // code's whole length either.
  std::string text;
  size_t done = 0;
  size_t piece = 128;
  const char* problem = kFewerThanThreeCarets;
  Scan scan = Scan::kNeedMore;
  while (scan == Scan::kNeedMore && done < body.size()) {
    const size_t n = std::min(piece, body.size() - done);
    text.resize(done + n);
    if (auto opened = opener.Continue(body.substr(done, n), text.data() + done);
        !opened) {
      attempt.problem = std::move(opened.error().message);
      return attempt;
    }
    done += n;
    piece *= 2;
    scan = ScanForm(std::string_view(text).substr(0, done), problem);
  }
  if (scan != Scan::kWellFormed) {
    attempt.problem = scan == Scan::kProblem ? problem : kFewerThanThreeCarets;
    attempt.ruled_out = scan == Scan::kProblem;
    return attempt;
  }
  text.resize(body.size());
  if (auto rest = opener.Continue(body.substr(done), text.data() + done);
      !rest) {
    attempt.problem = std::move(rest.error().message);
    return attempt;
  }
  attempt.code = MachineCode::Split(std::move(text));
  return attempt;
}

}  // namespace

struct KeyRing::Entry {
  std::string name;
  std::string quoted;  // as reasons show it
  CfbOpener opener;
};

KeyRing::KeyRing() = default;
KeyRing::~KeyRing() = default;
KeyRing::KeyRing(KeyRing&&) noexcept = default;
KeyRing& KeyRing::operator=(KeyRing&&) noexcept = default;

std::expected<void, utils::ErrorValue> KeyRing::Add(std::string name,
                                                    const Key& key) {
  auto opener = CfbOpener::Make(key);
  if (!opener) return std::unexpected(opener.error());
  std::string quoted = utils::QuoteForMessage(name);
  entries_.push_back(
      Entry{std::move(name), std::move(quoted), std::move(*opener)});
  return {};
}

size_t KeyRing::size() const { return entries_.size(); }

const std::string& KeyRing::name(size_t index) const {
  return entries_.at(index).name;
}

OpenResult KeyRing::Open(std::string_view input) { return Open(input, {}); }

OpenResult KeyRing::Open(std::string_view input,
                         const std::vector<bool>& ruled_out) {
  OpenResult result;
  auto cleaned = CleanPrinted(input);
  if (!cleaned) {
    result.reason = std::move(cleaned.error().message);
    return result;
  }
  result.repairs = cleaned->repairs;
  auto sealed = DecodeBase64Url(cleaned->printed);
  if (!sealed) {
    result.reason = std::move(sealed.error().message);
    return result;
  }
  if (sealed->size() < kIvSize) {
    result.reason = "too short to hold an IV: it decodes to " +
                    std::to_string(sealed->size()) +
                    " bytes, the IV alone takes 16";
    return result;
  }

  result.verdict = Verdict::kWrongKeyOrDamaged;
  if (entries_.empty()) {
    result.reason = "there is no key to open it with";
    return result;
  }
  std::string problems;
  result.ruled_out.assign(entries_.size(), false);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i < ruled_out.size() && ruled_out[i]) {
      result.ruled_out[i] = true;
      if (!problems.empty()) problems += "; ";
      problems += entries_[i].quoted;
      problems += ": ruled out by the start of the code";
      continue;
    }
    auto opened = OpenUnder(entries_[i].opener, *sealed);
    if (opened.code) {
      result.verdict = Verdict::kOpened;
      result.key_index = i;
      result.warnings = CheckWarnings(*opened.code);
      if (result.repairs.padding) {
        result.warnings.push_back(detail::CodeMayBeCutWarning());
      }
      result.code = std::move(opened.code);
      result.ruled_out.clear();
      return result;
    }
    result.ruled_out[i] = opened.ruled_out;
    if (!problems.empty()) problems += "; ";
    problems += entries_[i].quoted;
    problems += ": ";
    problems += opened.problem;
  }
  result.reason = "no key opens it to a machine code (" + problems + ")";
  return result;
}

}  // namespace tarn
