#include "tarn_machine_id_open/options.h"

#include <algorithm>
#include <utility>

#include "tarn_open/open_code.h"
#include "utils/base/error_value.h"
#include "utils/base/strings.h"

namespace tarn::open_tool {
namespace {

utils::ErrorValue UsageError(std::string message) {
  return utils::ErrorValue{std::move(message)};
}

}  // namespace

std::expected<Options, utils::ErrorValue> ParseArguments(
    std::span<const std::string_view> args) {
  Options options;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (options_ended || !arg.starts_with('-') || arg == "-") {
      if (arg == "-" && !options_ended) {
        return std::unexpected(UsageError(
            "\"-\" is no code; give no codes to read standard input"));
      }
      options.codes.push_back(CodeArgument{std::string(arg), i + 1});
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (auto path = utils::OptionValue("--key-file", "a path", args, i);
               !path || *path) {
      TARN_RETURN_IF_ERROR(path);
      options.key_files.emplace_back(**path);
    } else if (LooksLikeCodeArgument(arg)) {
      options.codes.push_back(CodeArgument{std::string(arg), i + 1});
    } else {
      return std::unexpected(
          UsageError("unknown option " + utils::QuoteForMessage(arg)));
    }
  }
  return options;
}

}  // namespace tarn::open_tool
