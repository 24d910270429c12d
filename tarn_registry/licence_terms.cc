/*
 * Turns the terms as typed into a licence ready to be issued, or into an error worded for the
 * option at fault. CheckTerms runs the steps in a fixed order: one term, the start, the end
 * reckoned from it, the end against now and the start, the features, and last the payload's own
 * rules. The first failure ends the run, so later steps may rely on what earlier ones established.
 */
#include "tarn_registry/licence_terms.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "tarn_licence/utc_time.h"
#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

constexpr int64_t kDay = 86400;

utils::ErrorValue Usage(std::string message) {
  return utils::ErrorValue{std::move(message)};
}

// The seconds of `date` (YYYY-MM-DD) at `time` (HH:MM:SS) UTC.
utils::Result<int64_t> DateAt(std::string_view option, std::string_view date,
                              std::string_view time) {
  std::optional<int64_t> seconds;
  // Checked before the time is appended, so text of another length is refused without being
  // parsed.
  if (date.size() == 10) {
    seconds =
        licence::ParseTime(std::string(date) + "T" + std::string(time) + "Z");
  }
  if (!seconds) {
    return std::unexpected(Usage(std::string(option) +
                                 " takes a date, YYYY-MM-DD, not " +
                                 utils::QuoteForMessage(date)));
  }
  return *seconds;
}

// The end of the licence that begins at `l.not_before`, none when it is
// perpetual.
utils::Result<std::optional<int64_t>> EndOf(const LicenceTerms& terms,
                                            const licence::Licence& l) {
  if (terms.days) {
    const std::string& days = *terms.days;
    // Seven digits at most keep std::stoll from throwing and the sum in EndOf from overflowing:
    // 9999999 days are 863999913600 seconds. Text that fails here becomes 0 and is refused along
    // with a typed 0.
    const bool digits = !days.empty() && days.size() <= 7 &&
                        std::all_of(days.begin(), days.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        });
    const int64_t n = digits ? std::stoll(days) : 0;
    if (n < 1) {
      return std::unexpected(
          Usage("--days takes a whole number of days from 1, not " +
                utils::QuoteForMessage(days)));
    }
    // Counted from the start, not from now: 30 days end 2592000 seconds after not_before.
    return l.not_before + n * kDay;
  }
  // The licence holds through the day named.
  if (terms.expires) return DateAt("--expires", *terms.expires, "23:59:59");
  return std::nullopt;
}

utils::Result<void> CheckEnd(const licence::Licence& l, int64_t now) {
  if (!l.expires_at) return {};
  // Comes first because the message below dereferences FormatTime of the same value.
  if (!licence::FormatTime(*l.expires_at)) {
    return std::unexpected(Usage("the licence would end after the year 9999"));
  }
  // An end equal to now is refused too, as LicenceStateAt would call that licence expired at once.
  if (*l.expires_at <= now) {
    return std::unexpected(Usage("the licence would already be expired (at " +
                                 *licence::FormatTime(*l.expires_at) +
                                 "); nothing issued"));
  }
  // Matters when the start lies ahead: --not-before 2027-02-01 with --expires 2027-01-31 ends one
  // second before it begins. Naming the same day for both passes, running from 00:00:00 to
  // 23:59:59.
  if (*l.expires_at <= l.not_before) {
    return std::unexpected(
        Usage("the licence would end before it begins (--not-before)"));
  }
  return {};
}

utils::Result<std::map<std::string, std::string>> FeaturesOf(
    const std::vector<std::string>& given) {
  std::map<std::string, std::string> features;
  for (const std::string& feature : given) {
    // Splits at the first equals sign: "a=b=c" gives the name "a" and the value "b=c", while "a"
    // and "a=" both give an empty value.
    const size_t equals = feature.find('=');
    std::string name = feature.substr(0, equals);
    std::string value =
        equals == std::string::npos ? "" : feature.substr(equals + 1);
    // Without this check emplace would keep the first value and drop the second silently.
    if (features.contains(name)) {
      return std::unexpected(Usage("--feature " + utils::QuoteForMessage(name) +
                                   " is given twice"));
    }
    features.emplace(std::move(name), std::move(value));
  }
  return features;
}

// The rest as the payload's rules have it, with stand-ins for what only
// the issue itself gives.
utils::Result<void> CheckPayload(const licence::Licence& l) {
  licence::Licence check = l;
  check.licence_id = std::string(32, '0');
  check.key_id = std::string(16, '0');
  check.label = "-";
  check.identity.product_id = std::string(64, '0');
  auto checked = licence::CheckLicence(check);
  if (checked) return {};
  const std::string& why = checked.error().message;
  const std::string option =
      why.starts_with("member \"features\"")  ? "--feature"
      : why.starts_with("member \"product\"") ? "--product"
                                              : "licence issue";
  // Drops the text up to the first ": ", since the option's name takes its place; a message
  // without one is kept whole.
  const size_t colon = why.find(": ");
  return std::unexpected(
      Usage(option + ": " +
            (colon == std::string::npos ? why : why.substr(colon + 2))));
}

}  // namespace

std::optional<TermProblem> OneTermProblem(bool days, bool expires,
                                          bool perpetual) {
  const int terms = (days ? 1 : 0) + (expires ? 1 : 0) + (perpetual ? 1 : 0);
  if (terms == 1) return std::nullopt;
  return terms == 0 ? TermProblem::kNoTerm : TermProblem::kSeveralTerms;
}

std::string TermProblemText(TermProblem problem) {
  return problem == TermProblem::kNoTerm
             ? "licence issue needs its term: --days N, --expires "
               "YYYY-MM-DD or --perpetual"
             : "--days, --expires and --perpetual exclude each other";
}

utils::Result<licence::Licence> CheckTerms(const LicenceTerms& terms,
                                           int64_t now) {
  if (auto problem = OneTermProblem(
          terms.days.has_value(), terms.expires.has_value(), terms.perpetual)) {
    return std::unexpected(Usage(TermProblemText(*problem)));
  }
  licence::Licence l;
  l.product = terms.product;
  l.issued_at = now;
  l.not_before = now;
  if (terms.not_before) {
    TARN_ASSIGN_OR_RETURN(
        l.not_before, DateAt("--not-before", *terms.not_before, "00:00:00"));
  }
  // Needs not_before settled above, since --days counts from it.
  TARN_ASSIGN_OR_RETURN(l.expires_at, EndOf(terms, l));
  TARN_RETURN_IF_ERROR(CheckEnd(l, now));
  l.match = terms.match == Match::kAll ? licence::MatchPolicy::kAll
                                       : licence::MatchPolicy::kAny;
  TARN_ASSIGN_OR_RETURN(l.features, FeaturesOf(terms.features));
  TARN_RETURN_IF_ERROR(CheckPayload(l));
  return l;
}

}  // namespace tarn::registry
