#ifndef TARN_TARN_MACHINE_REGISTRY_ARGUMENTS_H_
#define TARN_TARN_MACHINE_REGISTRY_ARGUMENTS_H_

// The command line of tarn_machine_registry and where its store lives.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_registry/decision.h"
#include "utils/base/error_value.h"

namespace tarn::registry_tool {

enum class Command {
  kEnroll,
  kCheck,
  kShow,
  kHistory,
  kList,
  kDuplicates,
  kForget,
  kExport,
  kImport,
};

struct Options {
  std::optional<std::string> db;
  std::vector<std::string> key_files;  // empty: the deployment's setting
  bool json = false;
  registry::Match match = registry::Match::kAny;
  bool replace = false;
  bool allow_duplicate = false;
  bool help = false;
  bool version = false;
  Command command = Command::kList;
  // The command's arguments, each with its place on the command line
  // (1-based, options counted).
  std::vector<std::string> args;
  std::vector<size_t> places;
};

// Reads the command line (without the program name). Options may stand
// anywhere before "--"; the first other word is the command. Errors: an
// unknown option or command, an option without its value, a wrong number
// of arguments for the command, --replace or --allow-duplicate on a
// command other than enroll.
std::expected<Options, utils::ErrorValue> ParseArguments(
    std::span<const std::string_view> args);

// The store's file or URI: --db; else $TARN_MACHINE_REGISTRY_DB when set
// and not empty; else $XDG_DATA_HOME/tarn/machines.db when that is an
// absolute path; else $HOME/.local/share/tarn/machines.db. A value given is
// taken as registry::NameStore takes it (a URI's scheme in lower case), and
// refused, naming where it came from, when it names no store. `getenv`
// gives a variable's value, or nullptr when it is unset.
std::expected<std::string, utils::ErrorValue> DatabasePath(
    const Options& options,
    const std::function<const char*(const char*)>& getenv);

std::string HelpText();
std::string VersionText();

}  // namespace tarn::registry_tool

#endif  // TARN_TARN_MACHINE_REGISTRY_ARGUMENTS_H_
