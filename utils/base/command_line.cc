/*
 * Walks the arguments once, from left to right, and sorts each into an option or an operand. Match
 * finds the table entry an argument names and picks out its value, moving the caller's index when
 * that value is an argument of its own; Take then hands the value to the option's target. The
 * first error from either of them or from a callback ends the walk, and targets set before it keep
 * what they were given.
 */
#include "utils/base/command_line.h"

#include <type_traits>
#include <utility>

#include "utils/base/strings.h"

namespace utils {
namespace {

bool IsFlag(const Option& option) {
  return std::holds_alternative<bool*>(option.target);
}

// The option args[i] names, and its value when it takes one ("NAME VALUE",
// i then moving on to the value, or "NAME=VALUE"); null when it names none.
Result<const Option*> Match(std::span<const Option> options,
                            std::span<const std::string_view> args, size_t& i,
                            std::string_view& value) {
  const std::string_view arg = args[i];
  for (const Option& option : options) {
    if (IsFlag(option)) {
      if (arg == option.name || (!option.alias.empty() && arg == option.alias))
        return &option;
      continue;
    }
    // A shared prefix is not yet a match: "--dbx=a" begins with "--db" but leaves "x=a", so the
    // search goes on to later entries, where a longer name may fit.
    if (!arg.starts_with(option.name)) continue;
    const std::string_view rest = arg.substr(option.name.size());
    if (rest.empty()) {
      value = i + 1 < args.size() ? args[++i] : std::string_view();
    } else if (rest.starts_with('=')) {
      value = rest.substr(1);
    } else {
      continue;
    }
    // "--db" at the end, "--db=" and "--db" before an empty argument all arrive here with an empty
    // value, so Take never stores one.
    if (value.empty()) {
      return std::unexpected(ErrorValue{std::string(option.name) + " needs " +
                                        std::string(option.needs)});
    }
    return &option;
  }
  return nullptr;
}

Result<void> Take(const Option& option, std::string_view value) {
  return std::visit(
      [&](auto& target) -> Result<void> {
        using Target = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<Target, bool*>) {
          *target = true;
        } else if constexpr (std::is_same_v<Target,
                                            std::optional<std::string>*>) {
          if (option.once && target->has_value()) {
            return std::unexpected(
                ErrorValue{std::string(option.name) + " is given twice"});
          }
          *target = std::string(value);
        } else if constexpr (std::is_same_v<Target,
                                            std::vector<std::string>*>) {
          target->emplace_back(value);
        } else {
          return target(value);
        }
        return {};
      },
      option.target);
}

}  // namespace

Result<void> ReadCommandLine(std::span<const std::string_view> args,
                             const CommandLine& line) {
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Built before Match can move i: in "x --db a y" the walk resumes at index 3, so y gets place
    // 4.
    const Operand operand{arg, i + 1, options_ended};
    if (options_ended || !arg.starts_with('-') || arg.size() == 1) {
      TARN_RETURN_IF_ERROR(line.operand(operand));
      continue;
    }
    // A "--" taken as an option's value was already passed over by Match, and a second "--" goes
    // to the operand branch above.
    if (arg == "--" && line.double_dash) {
      options_ended = true;
      continue;
    }
    std::string_view value;
    TARN_ASSIGN_OR_RETURN(const Option* option,
                          Match(line.options, args, i, value));
    if (option != nullptr) {
      TARN_RETURN_IF_ERROR(Take(*option, value));
    } else if (line.dashed_operand && line.dashed_operand(arg)) {
      TARN_RETURN_IF_ERROR(line.operand(operand));
    } else {
      return std::unexpected(
          ErrorValue{"unknown option " + QuoteForMessage(arg)});
    }
  }
  return {};
}

}  // namespace utils
