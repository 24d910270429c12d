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
constexpr std::array<CommandInfo, 12> kCommands = {{
    {"enroll", Command::kEnroll, 0, 2},
    {"check", Command::kCheck, 0, kAny},
    {"show", Command::kShow, 1, 1},
    {"history", Command::kHistory, 1, 1},
    {"list", Command::kList, 0, 0},
    {"duplicates", Command::kDuplicates, 0, 0},
    {"forget", Command::kForget, 1, 1},
    {"export", Command::kExport, 0, 0},
    {"import", Command::kImport, 0, 0},
    {"licence", Command::kLicence, 0, kAny},
    {"token", Command::kToken, 0, kAny},
    {"audit", Command::kAudit, 0, 0},
}};

// token's subcommands and their arguments: add NAME, list, revoke NAME.
std::expected<void, utils::ErrorValue> TokenArguments(const Options& o) {
  const std::string sub = o.args.empty() ? "" : o.args[0];
  const size_t wanted = sub == "list" ? 1 : 2;
  if (sub != "add" && sub != "list" && sub != "revoke") {
    std::string problem = "token takes add, list or revoke";
    if (!o.args.empty()) problem += ", not " + utils::QuoteForMessage(sub);
    return std::unexpected(UsageError(problem));
  }
  if (o.args.size() != wanted) {
    return std::unexpected(
        UsageError("token " + sub +
                   (wanted == 1 ? " takes no arguments" : " takes one name")));
  }
  if (sub == "add" && !o.scope) {
    return std::unexpected(UsageError(
        "token add needs --scope SCOPE[,SCOPE]... (enroll, check, read, "
        "licence)"));
  }
  if (sub != "add" && o.scope) {
    return std::unexpected(
        UsageError("--scope is an option of token add only"));
  }
  if (o.json && sub != "list") {
    return std::unexpected(UsageError(
        "--json is an option of token list (of the token commands)"));
  }
  return {};
}

struct LicenceCommandInfo {
  std::string_view name;
  LicenceCommand command;
  size_t min_args;  // after the subcommand
  size_t max_args;
  std::string_view wanted;
};

constexpr std::array<LicenceCommandInfo, 5> kLicenceCommands = {{
    {"issue", LicenceCommand::kIssue, 1, 1, "one label"},
    {"list", LicenceCommand::kList, 0, 1, "a label, or none"},
    {"show", LicenceCommand::kShow, 1, 1, "one licence id"},
    {"revoke", LicenceCommand::kRevoke, 1, 1, "one licence id"},
    {"revocations", LicenceCommand::kRevocations, 0, 0, "no arguments"},
}};

// Which command an option belongs to, for the refusal of it elsewhere.
struct Misplaced {
  bool given;
  std::string_view options;
  std::string_view of;
};

// The value of an option given as "--name VALUE" or "--name=VALUE".
auto OptionValue(std::string_view name, std::span<const std::string_view> args,
                 size_t& i) {
  return utils::OptionValue(name, "a value", args, i);
}

// Takes args[i] when it is one of the licence options with a value (and
// its value with it); whether it was.
std::expected<bool, utils::ErrorValue> LicenceValue(
    std::span<const std::string_view> args, size_t& i, LicenceOptions& l) {
  struct Named {
    std::string_view name;
    std::optional<std::string> LicenceOptions::*field;
  };
  static constexpr Named kValues[] = {
      {"--signing-key", &LicenceOptions::signing_key},
      {"--passphrase-file", &LicenceOptions::passphrase_file},
      {"--product", &LicenceOptions::product},
      {"--days", &LicenceOptions::days},
      {"--expires", &LicenceOptions::expires},
      {"--not-before", &LicenceOptions::not_before},
  };
  for (const Named& named : kValues) {
    TARN_ASSIGN_OR_RETURN(const auto value, OptionValue(named.name, args, i));
    if (value) {
      l.*named.field = std::string(*value);
      return true;
    }
  }
  TARN_ASSIGN_OR_RETURN(const auto feature, OptionValue("--feature", args, i));
  if (feature) l.features.emplace_back(*feature);
  return feature.has_value();
}

// The subcommand of `licence`, its arguments, and which options it takes.
std::expected<Options, utils::ErrorValue> LicenceArguments(Options options) {
  const std::string sub = options.args.empty() ? "" : options.args[0];
  const LicenceCommandInfo* info = nullptr;
  for (const LicenceCommandInfo& c : kLicenceCommands) {
    if (c.name == sub) info = &c;
  }
  if (info == nullptr) {
    std::string problem =
        "licence takes issue, list, show, revoke or revocations";
    if (!options.args.empty())
      problem += ", not " + utils::QuoteForMessage(sub);
    return std::unexpected(UsageError(problem));
  }
  options.args.erase(options.args.begin());
  options.places.erase(options.places.begin());
  if (options.args.size() < info->min_args ||
      options.args.size() > info->max_args) {
    return std::unexpected(
        UsageError("licence " + sub + " takes " + std::string(info->wanted)));
  }
  LicenceOptions& l = options.licence;
  l.command = info->command;
  const bool issue = l.command == LicenceCommand::kIssue;
  const bool signs = issue || l.command == LicenceCommand::kRevocations;
  const Misplaced misplaced[] = {
      {options.replace, "--replace", "enroll"},
      {options.revoke_licences, "--revoke-licences", "forget"},
      {!signs && (l.signing_key || l.passphrase_file),
       "--signing-key and --passphrase-file",
       "licence issue and licence revocations"},
      {!issue && (options.allow_duplicate || l.product || l.days || l.expires ||
                  l.perpetual || l.not_before || !l.features.empty() ||
                  l.match_given),
       "--allow-duplicate, --product, --days, --expires, --perpetual, "
       "--not-before, --feature and --match",
       "licence issue"},
      {options.json && l.command != LicenceCommand::kList, "--json",
       "licence list (of the licence commands)"},
  };
  for (const Misplaced& m : misplaced) {
    if (m.given) {
      return std::unexpected(
          UsageError(std::string(m.options) +
                     (m.options.find(" and ") == std::string_view::npos
                          ? " is an option of "
                          : " are options of ") +
                     std::string(m.of) + " only"));
    }
  }
  if (signs && !l.signing_key) {
    return std::unexpected(
        UsageError("licence " + sub + " needs --signing-key FILE"));
  }
  if (issue) {
    if (!l.product) {
      return std::unexpected(UsageError("licence issue needs --product NAME"));
    }
    const int terms =
        (l.days ? 1 : 0) + (l.expires ? 1 : 0) + (l.perpetual ? 1 : 0);
    if (terms != 1) {
      return std::unexpected(UsageError(
          terms == 0 ? "licence issue needs its term: --days N, --expires "
                       "YYYY-MM-DD or --perpetual"
                     : "--days, --expires and --perpetual exclude each "
                       "other"));
    }
  }
  return options;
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
    } else if (arg == "--revoke-licences") {
      options.revoke_licences = true;
    } else if (arg == "--perpetual") {
      options.licence.perpetual = true;
    } else if (auto taken = LicenceValue(args, i, options.licence);
               !taken || *taken) {
      TARN_RETURN_IF_ERROR(taken);
    } else if (auto scope = OptionValue("--scope", args, i); !scope || *scope) {
      TARN_RETURN_IF_ERROR(scope);
      options.scope = std::string(**scope);
    } else if (auto since = OptionValue("--since", args, i); !since || *since) {
      TARN_RETURN_IF_ERROR(since);
      options.since = std::string(**since);
    } else if (auto db = OptionValue("--db", args, i); !db || *db) {
      TARN_RETURN_IF_ERROR(db);
      options.db = std::string(**db);
    } else if (auto key = OptionValue("--key-file", args, i); !key || *key) {
      TARN_RETURN_IF_ERROR(key);
      options.key_files.emplace_back(**key);
    } else if (auto match = OptionValue("--match", args, i); !match || *match) {
      TARN_RETURN_IF_ERROR(match);
      options.licence.match_given = true;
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
  if (command->command == Command::kLicence) {
    return LicenceArguments(std::move(options));
  }
  if (command->command == Command::kToken) {
    TARN_RETURN_IF_ERROR(TokenArguments(options));
  } else if (options.scope) {
    return std::unexpected(
        UsageError("--scope is an option of token add only"));
  }
  if (options.since && command->command != Command::kAudit) {
    return std::unexpected(UsageError("--since is an option of audit only"));
  }
  if ((options.replace || options.allow_duplicate) &&
      command->command != Command::kEnroll) {
    return std::unexpected(UsageError(
        "--replace and --allow-duplicate are options of enroll only"));
  }
  const LicenceOptions& l = options.licence;
  if (options.revoke_licences && command->command != Command::kForget) {
    return std::unexpected(
        UsageError("--revoke-licences is an option of forget only"));
  }
  if (l.signing_key || l.passphrase_file || l.product || l.days || l.expires ||
      l.perpetual || l.not_before || !l.features.empty()) {
    return std::unexpected(
        UsageError("--signing-key, --passphrase-file, --product, --days, "
                   "--expires, --perpetual, --not-before and --feature are "
                   "options of licence only"));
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

}  // namespace tarn::registry_tool
