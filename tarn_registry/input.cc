/*
 * Splits a line of input into its last word and the text before it, as views into the caller's
 * line, which must outlive them.
 */
#include "tarn_registry/input.h"

#include "utils/base/strings.h"

namespace tarn::registry {

InputLine SplitLine(std::string_view line) {
  std::string_view trimmed = utils::Trim(line);
  InputLine input;
  if (trimmed.empty() || trimmed.front() == '#') {
    input.skip = true;
    return input;
  }
  size_t space = trimmed.find_last_of(utils::kAsciiSpace);
  if (space == std::string_view::npos) {
    input.code = trimmed;
    return input;
  }
  input.code = trimmed.substr(space + 1);
  // Trimmed again, as several spaces may stand before the code.
  input.head = utils::Trim(trimmed.substr(0, space));
  return input;
}

}  // namespace tarn::registry
