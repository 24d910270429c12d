#ifndef TARN_LIBTARN_LICENCE_REPORT_H_
#define TARN_LIBTARN_LICENCE_REPORT_H_

// What a check found, with the reason told for people. Pure; every byte of
// the reason that came from the licence file is quoted or escaped.

#include <optional>
#include <string>

#include "tarn_licence/payload.h"
#include "tarn_licence/signing.h"
#include "tarn_licence/verdict.h"

namespace tarn::licence {

struct Report {
  Verdict verdict = Verdict::kMalformed;
  // The licence, once its signature held; nullopt for a file refused
  // before its payload was read.
  std::optional<Licence> licence;
  // Set for kValid and kOtherMachine only: the bound elements equal to the
  // host's (BoundElement bits).
  std::optional<unsigned> matched;
  // Why it was refused, for people; empty for kValid.
  std::string reason;
};

// The report on a file the signature check refused.
Report RejectedReport(const Rejection& rejection);

// The report on a verified licence from its decision, with the reason
// told from what the decision was made of.
Report DecidedReport(const Licence& licence, const Decision& decision,
                     const DecisionInput& input);

}  // namespace tarn::licence

#endif  // TARN_LIBTARN_LICENCE_REPORT_H_
