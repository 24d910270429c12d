#include "tarn_registry/match_option.h"

#include <string>

#include "utils/base/strings.h"

namespace tarn::registry {

utils::Option MatchOption(Match& match, bool* given) {
  auto take = [&match, given](std::string_view value) -> utils::Result<void> {
    if (given != nullptr) *given = true;
    if (value == "any") {
      match = Match::kAny;
    } else if (value == "all") {
      match = Match::kAll;
    } else {
      return std::unexpected(
          utils::ErrorValue{"--match takes \"any\" or \"all\", not " +
                            utils::QuoteForMessage(value)});
    }
    return {};
  };
  return {.name = "--match", .target = take};
}

}  // namespace tarn::registry
