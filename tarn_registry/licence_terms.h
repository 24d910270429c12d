#ifndef TARN_TARN_REGISTRY_LICENCE_TERMS_H_
#define TARN_TARN_REGISTRY_LICENCE_TERMS_H_

// What a licence is asked to be, as the tool's options and the daemon's
// body give it, and the checks it passes before a key is read or a store
// opened.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn_licence/payload.h"
#include "tarn_registry/decision.h"
#include "utils/base/error_value.h"

namespace tarn::registry {

// The terms of a licence as given: nothing read yet.
struct LicenceTerms {
  std::string product;
  std::optional<std::string> days;     // whole days from not_before
  std::optional<std::string> expires;  // YYYY-MM-DD: through that day, UTC
  bool perpetual = false;
  std::optional<std::string> not_before;  // YYYY-MM-DD; none: now
  std::vector<std::string> features;      // NAME[=VALUE]
  Match match = Match::kAny;
  // Issued all the same to a machine that shares an element with another.
  bool allow_duplicate = false;
};

// A licence has one term: exactly one of days, expires and perpetual.
enum class TermProblem { kNoTerm, kSeveralTerms };
std::optional<TermProblem> OneTermProblem(bool days, bool expires,
                                          bool perpetual);
// The problem in the words of the tool's options.
std::string TermProblemText(TermProblem problem);

// The licence `terms` ask for at `now` (seconds since the epoch): all but
// its id, key, label and identity, which only the issue gives. Errors, in
// the words of the tool's options: the term missing or given twice, a
// value not of its form, an end not after both now and the start, a
// feature given twice, and what the payload's own rules refuse.
utils::Result<licence::Licence> CheckTerms(const LicenceTerms& terms,
                                           int64_t now);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_LICENCE_TERMS_H_
