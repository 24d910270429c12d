#ifndef TARN_TARN_REGISTRY_MATCH_OPTION_H_
#define TARN_TARN_REGISTRY_MATCH_OPTION_H_

// The option --match any|all, as the registry tool and the daemon both
// take it.

#include "tarn_registry/decision.h"
#include "utils/base/command_line.h"

namespace tarn::registry {

// Sets `match`, and `*given` when that is not null; any other value than
// "any" or "all" is refused, quoted.
utils::Option MatchOption(Match& match, bool* given = nullptr);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_MATCH_OPTION_H_
