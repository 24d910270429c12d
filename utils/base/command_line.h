#ifndef TARN_UTILS_BASE_COMMAND_LINE_H_
#define TARN_UTILS_BASE_COMMAND_LINE_H_

// The one reader of the tools' command lines: each tool gives a table of
// its options and takes the other arguments itself. Written here rather
// than on getopt_long, which takes abbreviations of long names and bundles
// of short ones (a code that begins with "-" would read as options) and
// prints messages of its own, or on CLI11 or cxxopts, whose spellings and
// messages are theirs too.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/base/error_value.h"

namespace utils {

// What an option does with what it is given: a flag sets the bool; an
// option with a value stores it (the last one given wins), appends it, or
// hands it to the function, whose error stops the reading.
using OptionTarget =
    std::variant<bool*, std::optional<std::string>*, std::vector<std::string>*,
                 std::function<Result<void>(std::string_view)>>;

// One option. A flag is given by its name (or its alias) exactly; an option
// with a value as "NAME VALUE", the next argument whatever it is, or
// "NAME=VALUE".
struct Option {
  std::string_view name;  // "--db"
  OptionTarget target;
  // What a missing or empty value is called in "<name> needs <needs>".
  std::string_view needs = "a value";
  // A second value is refused, "<name> is given twice", instead of
  // replacing the first (an optional string only).
  bool once = false;
  std::string_view alias = {};  // "-h"
};

// An argument that is no option, with its place on the command line
// (1-based, options and their values counted).
struct Operand {
  std::string_view text;
  size_t place;
  bool after_double_dash;
};

struct CommandLine {
  std::span<const Option> options;
  // Takes each operand, in order; its error stops the reading.
  std::function<Result<void>(const Operand&)> operand;
  // Whether an argument that begins with "-" but is no option is an
  // operand all the same (a URL-safe code may begin with "-"); when this is
  // empty or says no, it is an unknown option.
  std::function<bool(std::string_view)> dashed_operand = {};
  // "--" ends the options, once; when false it is an unknown option.
  bool double_dash = true;
};

// Reads `args` (without the program name) from left to right, options
// anywhere among the operands: an argument is an option when it begins
// with "-", is longer than that, and stands before "--". "-" alone is an
// operand. The first error met is returned: "unknown option <quoted>",
// "<name> needs <needs>", "<name> is given twice", or that of a target or
// of `operand`.
Result<void> ReadCommandLine(std::span<const std::string_view> args,
                             const CommandLine& line);

}  // namespace utils

#endif  // TARN_UTILS_BASE_COMMAND_LINE_H_
