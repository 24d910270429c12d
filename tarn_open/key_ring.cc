#include "tarn_open/key_ring.h"

#include <algorithm>
#include <utility>

#include "tarn_common/base64.h"
#include "tarn_common/tarn_aes.h"
#include "tarn_open/cfb_opener.h"
#include "tarn_open/elements.h"
#include "utils/base/error_value.h"
#include "utils/base/strings.h"

namespace tarn {
namespace {

using detail::kFewerThanThreeCarets;
using detail::Scan;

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
    scan = detail::ScanForm(std::string_view(text).substr(0, done), problem);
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
  TARN_ASSIGN_OR_RETURN(CfbOpener opener, CfbOpener::Make(key));
  std::string quoted = utils::QuoteForMessage(name);
  entries_.push_back(
      Entry{std::move(name), std::move(quoted), std::move(opener)});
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
  // A code as printed, the common case, is decoded where it lies; anything
  // else is readied first, as a person may have pasted it.
  std::string decoded;
  result.as_printed =
      !input.empty() && DecodeBase64UrlAsPrinted(input, decoded);
  if (!result.as_printed) {
    auto cleaned = CleanPrinted(input);
    if (!cleaned) {
      result.reason = std::move(cleaned.error().message);
      return result;
    }
    result.repairs = cleaned->repairs;
    auto repaired = DecodeBase64Url(cleaned->printed);
    if (!repaired) {
      result.reason = std::move(repaired.error().message);
      return result;
    }
    decoded = std::move(*repaired);
  }
  const std::string& sealed = decoded;
  if (sealed.size() < kIvSize) {
    result.reason = "too short to hold an IV: it decodes to " +
                    std::to_string(sealed.size()) +
                    " bytes, the IV alone takes 16";
    return result;
  }

  result.verdict = OpenVerdict::kWrongKeyOrDamaged;
  if (entries_.empty()) {
    result.reason = "there is no key to open it with";
    return result;
  }
  std::string problems;
  // Made only once a key fails: a code that opens under the first key, the
  // common case, allocates none.
  auto rule = [&](size_t i, bool out) {
    if (result.ruled_out.empty())
      result.ruled_out.assign(entries_.size(), false);
    result.ruled_out[i] = out;
  };
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i < ruled_out.size() && ruled_out[i]) {
      rule(i, true);
      if (!problems.empty()) problems += "; ";
      problems += entries_[i].quoted;
      problems += ": ruled out by the start of the code";
      continue;
    }
    auto opened = OpenUnder(entries_[i].opener, sealed);
    if (opened.code) {
      result.verdict = OpenVerdict::kOpened;
      result.key_index = i;
      result.warnings = CheckWarnings(*opened.code);
      if (result.repairs.padding) {
        result.warnings.push_back(detail::CodeMayBeCutWarning());
      }
      result.code = std::move(opened.code);
      result.ruled_out.clear();
      return result;
    }
    rule(i, opened.ruled_out);
    if (!problems.empty()) problems += "; ";
    problems += entries_[i].quoted;
    problems += ": ";
    problems += opened.problem;
  }
  result.reason = "no key opens it to a machine code (" + problems + ")";
  return result;
}

LoadedKeyRing LoadKeyRing(std::span<const std::string> paths) {
  LoadedKeyRing loaded;
  std::vector<std::string> defaults;
  if (paths.empty()) {
    defaults.push_back(KeyFilePath());
    paths = defaults;
  }
  for (const std::string& path : paths) {
    auto key = LoadKeyFile(path);
    if (!key) {
      loaded.complaints.push_back(std::move(key.error().message));
      continue;
    }
    if (auto added = loaded.ring.Add(path, *key); !added) {
      loaded.complaints.push_back(std::move(added.error().message));
    }
  }
  return loaded;
}

}  // namespace tarn
