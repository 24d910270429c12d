/*
 * Turns the outcome of a licence check into a Report: a verdict and a sentence for people. A
 * rejection already carries its message, which is copied; a decision has its sentence worded here,
 * from the licence and the input passed with it. No state is kept between calls, and the clock is
 * not read: the time shown is the input's.
 */
#include "libtarn_licence/report.h"

#include <string_view>
#include <vector>

#include "tarn_licence/utc_time.h"
#include "utils/base/strings.h"

namespace tarn::licence {
namespace {

// Falls back to the bare count of seconds when FormatTime gives no text, so a message still shows
// a time.
std::string TimeText(int64_t seconds) {
  return FormatTime(seconds).value_or(std::to_string(seconds));
}

std::string NameList(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::string_view name : names) {
    if (!text.empty()) text += " and ";
    text += name;
  }
  return text;
}

// Works out nothing about the verdict itself; the three arguments must belong to the same check,
// or the sentence will cite values that did not lead to it.
std::string Reason(const Licence& l, const Decision& d,
                   const DecisionInput& in) {
  const std::string now = "the host's clock says " + TimeText(in.now);
  switch (d.verdict) {
    case Verdict::kRevoked:
      return "licence " + l.licence_id + " is on the revocation list";
    case Verdict::kWrongProduct:
      return "issued for " + utils::QuoteForMessage(l.product) + ", not for " +
             utils::QuoteForMessage(in.product);
    case Verdict::kMissingFeature: {
      std::string text = "not granted: ";
      for (size_t i = 0; i < d.missing_features.size(); ++i) {
        if (i > 0) text += ", ";
        text += utils::QuoteForMessage(d.missing_features[i]);
      }
      return text;
    }
    case Verdict::kNotYetValid:
      return "valid from " + TimeText(l.not_before) + "; " + now;
    case Verdict::kExpired:
      return "expired at " + TimeText(l.expires_at.value_or(0)) + "; " + now;
    // The decision doesn't say which time the clock fell behind, so the comparisons are made again
    // here, the latest time seen being what remains. With a slack of 300 seconds, an issue time of
    // 1000 and a clock at 600, the gap of 400 blames the licence; at 700 the gap is exactly 300
    // and the next source is tried. The "5 minutes" below is fixed text and must be kept in step
    // with kClockSlack.
    case Verdict::kClockBehind: {
      std::string ahead;
      if (l.issued_at - in.now > kClockSlack) {
        ahead = "the licence's issue time (" + TimeText(l.issued_at) + ")";
      } else if (in.revocations &&
                 in.revocations->issued_at - in.now > kClockSlack) {
        ahead = "the revocation list's issue time (" +
                TimeText(in.revocations->issued_at) + ")";
      } else {
        ahead = "the latest time seen (" +
                TimeText(in.latest_seen.value_or(0)) + ")";
      }
      return "the host's clock (" + TimeText(in.now) +
             ") stands more than 5 minutes behind " + ahead +
             "; has it been set back?";
    }
    case Verdict::kIdentityUnreadable:
      return "the licence is bound to the product identifier, which cannot "
             "be read (/sys/class/dmi/id/product_uuid; it needs root on most "
             "systems)";
    case Verdict::kOtherMachine: {
      const auto names = BoundElementNames(d.differing);
      return "bound to another machine: " + NameList(names) +
             (names.size() == 1 ? " differs" : " differ");
    }
    // These give an empty reason. Having no default lets a compiler that warns of unhandled
    // enumerators point out a new verdict.
    case Verdict::kMalformed:
    case Verdict::kUnknownKey:
    case Verdict::kBadSignature:
    case Verdict::kValid:
      break;
  }
  return "";
}

}  // namespace

Report RejectedReport(const Rejection& rejection) {
  Report report;
  report.verdict = rejection.verdict;
  report.reason = rejection.message;
  return report;
}

Report DecidedReport(const Licence& licence, const Decision& decision,
                     const DecisionInput& input) {
  Report report;
  report.verdict = decision.verdict;
  report.licence = licence;
  // Otherwise matched stays nullopt, which differs from 0, a comparison in which nothing was
  // equal.
  if (decision.verdict == Verdict::kValid ||
      decision.verdict == Verdict::kOtherMachine) {
    report.matched = decision.matched;
  }
  report.reason = Reason(licence, decision, input);
  return report;
}

}  // namespace tarn::licence
