/*
 * Turns the argument list into Options: a table ties option names to the fields they fill,
 * utils::ReadCommandLine walks the arguments, and words that are no option go to a callback that
 * collects them as codes.
 */
#include "tarn_machine_id_open/options.h"

#include "tarn_open/open_code.h"
#include "utils/base/command_line.h"
#include "utils/base/error_value.h"

namespace tarn::open_tool {

std::expected<Options, utils::ErrorValue> ParseArguments(
    std::span<const std::string_view> args) {
  Options options;
  const utils::Option table[] = {
      {.name = "--help", .target = &options.help, .alias = "-h"},
      {.name = "--version", .target = &options.version},
      {.name = "--json", .target = &options.json},
      {.name = "--key-file", .target = &options.key_files, .needs = "a path"},
  };
  auto code = [&](const utils::Operand& arg) -> utils::Result<void> {
    // After "--" a lone "-" passes this test and is stored as a code like other text.
    if (arg.text == "-" && !arg.after_double_dash) {
      return std::unexpected(utils::ErrorValue{
          "\"-\" is no code; give no codes to read standard input"});
    }
    options.codes.push_back(CodeArgument{std::string(arg.text), arg.place});
    return {};
  };
  TARN_RETURN_IF_ERROR(
      utils::ReadCommandLine(args, {.options = table,
                                    .operand = code,
                                    .dashed_operand = LooksLikeCodeArgument}));
  return options;
}

}  // namespace tarn::open_tool
