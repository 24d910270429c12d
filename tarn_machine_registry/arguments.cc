#include "tarn_machine_registry/arguments.h"

#include <array>
#include <utility>

#include "tarn_open/open_code.h"
#include "tarn_registry/open_store.h"
#include "utils/base/error_value.h"
#include "utils/base/strings.h"

namespace tarn::registry_tool {
namespace {

utils::ErrorValue UsageError(std::string message) {
  return utils::ErrorValue{std::move(message)};
}

struct CommandInfo {
  std::string_view name;
  Command command;
  size_t min_args;
  size_t max_args;  // SIZE_MAX: any number
};

constexpr size_t kAny = static_cast<size_t>(-1);
constexpr std::array<CommandInfo, 9> kCommands = {{
    {"enroll", Command::kEnroll, 0, 2},
    {"check", Command::kCheck, 0, kAny},
    {"show", Command::kShow, 1, 1},
    {"history", Command::kHistory, 1, 1},
    {"list", Command::kList, 0, 0},
    {"duplicates", Command::kDuplicates, 0, 0},
    {"forget", Command::kForget, 1, 1},
    {"export", Command::kExport, 0, 0},
    {"import", Command::kImport, 0, 0},
}};

// The value of an option given as "--name VALUE" or "--name=VALUE".
auto OptionValue(std::string_view name, std::span<const std::string_view> args,
                 size_t& i) {
  return utils::OptionValue(name, "a value", args, i);
}

}  // namespace

std::expected<Options, utils::ErrorValue> ParseArguments(
    std::span<const std::string_view> args) {
  Options options;
  std::optional<CommandInfo> command;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    const bool is_option =
        !options_ended && arg.starts_with("-") && arg.size() > 1;
    if (!is_option) {
      if (!command) {
        for (const CommandInfo& info : kCommands) {
          if (info.name == arg) command = info;
        }
        if (!command) {
          return std::unexpected(
              UsageError("unknown command " + utils::QuoteForMessage(arg)));
        }
      } else {
        options.args.emplace_back(arg);
        options.places.push_back(i + 1);
      }
      continue;
    }
    if (arg == "--") {
      options_ended = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--replace") {
      options.replace = true;
    } else if (arg == "--allow-duplicate") {
      options.allow_duplicate = true;
    } else if (auto db = OptionValue("--db", args, i); !db || *db) {
      TARN_RETURN_IF_ERROR(db);
      options.db = std::string(**db);
    } else if (auto key = OptionValue("--key-file", args, i); !key || *key) {
      TARN_RETURN_IF_ERROR(key);
      options.key_files.emplace_back(**key);
    } else if (auto match = OptionValue("--match", args, i); !match || *match) {
      TARN_RETURN_IF_ERROR(match);
      if (**match == "any") {
        options.match = registry::Match::kAny;
      } else if (**match == "all") {
        options.match = registry::Match::kAll;
      } else {
        return std::unexpected(
            UsageError("--match takes \"any\" or \"all\", not " +
                       utils::QuoteForMessage(**match)));
      }
    } else if (command && LooksLikeCodeArgument(arg)) {
      options.args.emplace_back(arg);
      options.places.push_back(i + 1);
    } else {
      return std::unexpected(
          UsageError("unknown option " + utils::QuoteForMessage(arg)));
    }
  }
  if (options.help || options.version) return options;
  if (!command) return std::unexpected(UsageError("no command given"));
  options.command = command->command;
  const std::string name(command->name);
  if (options.args.size() < command->min_args ||
      options.args.size() > command->max_args) {
    std::string wanted = command->command == Command::kEnroll
                             ? "a label and a code, or none"
                         : command->max_args == 0 ? "no arguments"
                                                  : "one label";
    return std::unexpected(UsageError(name + " takes " + wanted));
  }
  if (command->command == Command::kEnroll && options.args.size() == 1) {
    return std::unexpected(
        UsageError("enroll takes a label and a code, or none"));
  }
  if ((options.replace || options.allow_duplicate) &&
      command->command != Command::kEnroll) {
    return std::unexpected(UsageError(
        "--replace and --allow-duplicate are options of enroll only"));
  }
  return options;
}

std::expected<std::string, utils::ErrorValue> DatabasePath(
    const Options& options,
    const std::function<const char*(const char*)>& getenv) {
  // What a value given names: a path, a URI, or neither.
  auto named = [](std::string_view from, std::string_view value)
      -> std::expected<std::string, utils::ErrorValue> {
    auto name = registry::NameStore(value);
    if (!name) {
      return std::unexpected(
          UsageError(std::string(from) + ": " + name.error().message));
    }
    return std::move(name->db);
  };
  if (options.db) return named("--db", *options.db);
  auto set = [&](const char* name) -> std::optional<std::string> {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  if (auto db = set("TARN_MACHINE_REGISTRY_DB")) {
    return named("TARN_MACHINE_REGISTRY_DB", *db);
  }
  // A relative XDG_DATA_HOME is invalid and to be ignored.
  if (auto data = set("XDG_DATA_HOME"); data && data->starts_with('/')) {
    return *data + "/tarn/machines.db";
  }
  if (auto home = set("HOME")) return *home + "/.local/share/tarn/machines.db";
  return std::unexpected(UsageError(
      "no store: give --db, or set TARN_MACHINE_REGISTRY_DB or HOME"));
}

std::string VersionText() { return "tarn_machine_registry " TARN_VERSION "\n"; }

std::string HelpText() {
  return R"(Usage: tarn_machine_registry [--db PATH] [--key-file PATH]... [--json]
                             [--match any|all] COMMAND [ARGS]

Keeps a registry of the machines whose codes tarn_machine_id printed: is
this code a machine seen before, under which label, and what changed?

Commands:
  enroll LABEL CODE  Record a code under a label (a host name, a customer's
                     machine name: 1 to 200 bytes of UTF-8, no control or
                     invisible format characters, no white space at either
                     end, no "#" at the start).
  enroll             The same for each line "LABEL CODE" of standard input
                     (the code is the last word of the line; empty lines
                     and lines starting with "#" are skipped).
    --replace          The label moves to the code's machine (a hardware
                       swap) where it held another one.
    --allow-duplicate  Accept a machine that is already enrolled under
                       another label.
  check CODE...      The same decision as enroll, writing nothing; without
                     CODE, one code per line of standard input (the last
                     word of the line).
  show LABEL         The label's machine and its last observation.
  history LABEL      Every observation under the label, in order.
  list               Every label with its machine.
  duplicates         Groups of labels whose machines share an identifying
                     element: clones and double enrolments.
  forget LABEL       Remove the label, its machine and its observations.
  export             Write the whole registry as JSON Lines.
  import             Read an export from standard input into an empty
                     registry.

Options:
  --db PATH        The registry file. Default: $TARN_MACHINE_REGISTRY_DB
                   when set and not empty, else $XDG_DATA_HOME/tarn/
                   machines.db, else ~/.local/share/tarn/machines.db. It is
                   created (mode 0600, new folders 0700) by enroll and
                   import; the other commands never create it. A
                   postgresql:// or postgres:// URI (libpq's, the scheme in
                   any case) names a PostgreSQL database instead; its
                   tables are created by enroll and import. Other
                   connection strings (key=value, other schemes) are
                   refused.
  --key-file PATH  A key to open codes with, as for tarn_machine_id_open:
                   give it several times for a key ring, tried in order.
                   Default: $TARN_MACHINE_ID_KEY_FILE when set and not
                   empty, else )" TARN_DEFAULT_KEY_FILE R"(.
  --json           One JSON object per line (JSON Lines).
  --match any|all  When a code is a known machine: "any" (the default) when
                   one identifying element is equal, "all" when every
                   identifying element present on both sides is equal.
  --help, --version

Identifying elements: the product identifier, unless it is empty, "error"
or a placeholder UUID that many machines share; the hardware address,
unless it is empty, all zero, multicast or locally administered. The
internal and external addresses never identify a machine; they are
recorded and reported as changes.

Verdicts:
  new          enroll: an unknown machine under a free label; recorded.
  seen         enroll: the label's own machine; recorded, with what changed.
  conflict     enroll: the machine is enrolled under another label
               (other_label); refused unless --allow-duplicate.
  label-taken  enroll: the label holds a different machine; refused unless
               --replace.
  ambiguous    The code matches two different machines (one's product
               identifier, another's hardware address): a clone. Always
               refused.
  no-identity  No element of the code identifies a machine. Refused.
  unopened     The code does not open under the key ring; the reason says
               why. Nothing recorded.
  known        check: a known machine, with its label.
  unknown      check: no known machine.

JSON fields: label, verdict, recorded (enroll), matched and changed (arrays
of element names), other_label, key_file, reason, product_id,
hardware_address, internal_address, external_address, warnings,
other_labels (every other label sharing an element). A refused line of
standard input has verdict "refused", its reason and its line. Element
texts carry one byte per character (\u0080 to \u00ff for bytes from 0x80
up), as in tarn_machine_id_open --json; labels are UTF-8.

Exit status:
  0  every code got the outcome asked for (recorded; known for check)
  1  some code was refused or, for check, is not known; a label not found
  2  usage error, no key could be loaded, the registry cannot be opened,
     read or written, or reading input or writing output failed
Nothing but the name of a key file is ever stored.
)";
}

}  // namespace tarn::registry_tool
