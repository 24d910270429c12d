#include "tarn_machine_registry/arguments.h"

#include <array>
#include <utility>

#include "tarn_open/open_code.h"
#include "tarn_registry/licence_terms.h"
#include "tarn_registry/match_option.h"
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

// The first option given on a command it is not one of, refused.
std::expected<void, utils::ErrorValue> RefuseMisplaced(
    std::span<const Misplaced> misplaced) {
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
  return {};
}

// Reads the options and the words of the command line, the first word
// being the command.
std::expected<void, utils::ErrorValue> ReadWords(
    std::span<const std::string_view> args, Options& o,
    std::optional<CommandInfo>& command) {
  LicenceOptions& l = o.licence;
  const utils::Option table[] = {
      {.name = "--help", .target = &o.help, .alias = "-h"},
      {.name = "--version", .target = &o.version},
      {.name = "--json", .target = &o.json},
      {.name = "--replace", .target = &o.replace},
      {.name = "--allow-duplicate", .target = &o.allow_duplicate},
      {.name = "--revoke-licences", .target = &o.revoke_licences},
      {.name = "--perpetual", .target = &l.perpetual},
      {.name = "--signing-key", .target = &l.signing_key},
      {.name = "--passphrase-file", .target = &l.passphrase_file},
      {.name = "--product", .target = &l.product},
      {.name = "--days", .target = &l.days},
      {.name = "--expires", .target = &l.expires},
      {.name = "--not-before", .target = &l.not_before},
      {.name = "--feature", .target = &l.features},
      {.name = "--scope", .target = &o.scope},
      {.name = "--since", .target = &o.since},
      {.name = "--db", .target = &o.db},
      {.name = "--key-file", .target = &o.key_files},
      registry::MatchOption(o.match, &l.match_given),
  };
  auto word = [&](const utils::Operand& arg) -> utils::Result<void> {
    if (command) {
      o.args.emplace_back(arg.text);
      o.places.push_back(arg.place);
      return {};
    }
    for (const CommandInfo& info : kCommands) {
      if (info.name == arg.text) command = info;
    }
    if (!command) {
      return std::unexpected(
          UsageError("unknown command " + utils::QuoteForMessage(arg.text)));
    }
    return {};
  };
  // A code may begin with "-", after the command.
  auto code = [&](std::string_view arg) {
    return command && LooksLikeCodeArgument(arg);
  };
  return utils::ReadCommandLine(
      args, {.options = table, .operand = word, .dashed_operand = code});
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
  TARN_RETURN_IF_ERROR(RefuseMisplaced(misplaced));
  if (signs && !l.signing_key) {
    return std::unexpected(
        UsageError("licence " + sub + " needs --signing-key FILE"));
  }
  if (issue) {
    if (!l.product) {
      return std::unexpected(UsageError("licence issue needs --product NAME"));
    }
    if (auto problem = registry::OneTermProblem(
            l.days.has_value(), l.expires.has_value(), l.perpetual)) {
      return std::unexpected(UsageError(registry::TermProblemText(*problem)));
    }
  }
  return options;
}

}  // namespace

std::expected<Options, utils::ErrorValue> ParseArguments(
    std::span<const std::string_view> args) {
  Options options;
  std::optional<CommandInfo> command;
  TARN_RETURN_IF_ERROR(ReadWords(args, options, command));
  if (options.help || options.version) return options;
  if (!command) return std::unexpected(UsageError("no command given"));
  options.command = command->command;
  const Command c = options.command;
  if (options.args.size() < command->min_args ||
      options.args.size() > command->max_args) {
    std::string wanted = c == Command::kEnroll ? "a label and a code, or none"
                         : command->max_args == 0 ? "no arguments"
                                                  : "one label";
    return std::unexpected(
        UsageError(std::string(command->name) + " takes " + wanted));
  }
  if (c == Command::kEnroll && options.args.size() == 1) {
    return std::unexpected(
        UsageError("enroll takes a label and a code, or none"));
  }
  if (c == Command::kLicence) return LicenceArguments(std::move(options));
  if (c == Command::kToken) TARN_RETURN_IF_ERROR(TokenArguments(options));
  const LicenceOptions& l = options.licence;
  const Misplaced misplaced[] = {
      {c != Command::kToken && options.scope.has_value(), "--scope",
       "token add"},
      {options.since && c != Command::kAudit, "--since", "audit"},
      {(options.replace || options.allow_duplicate) && c != Command::kEnroll,
       "--replace and --allow-duplicate", "enroll"},
      {options.revoke_licences && c != Command::kForget, "--revoke-licences",
       "forget"},
      {l.signing_key || l.passphrase_file || l.product || l.days || l.expires ||
           l.perpetual || l.not_before || !l.features.empty(),
       "--signing-key, --passphrase-file, --product, --days, --expires, "
       "--perpetual, --not-before and --feature",
       "licence"},
  };
  TARN_RETURN_IF_ERROR(RefuseMisplaced(misplaced));
  return options;
}

}  // namespace tarn::registry_tool
