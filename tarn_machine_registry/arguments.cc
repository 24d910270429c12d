/*
 * Turns the arguments of the registry tool into Options, or into the first usage error found.
 * ParseArguments walks the list once and stores what it meets, then checks the argument count and
 * whether the options fit the command, using the command table. The licence and token commands
 * have subcommands, so their finer checks are in LicenceArguments and TokenArguments. Values such
 * as dates, scopes and day counts are kept as text here. The help and version texts are also built
 * here.
 */
#include "tarn_machine_registry/arguments.h"

#include <array>
#include <utility>

#include "tarn_open/open_code.h"
#include "tarn_registry/licence_terms.h"
#include "tarn_registry/open_store.h"
#include "utils/base/error_value.h"
#include "utils/base/strings.h"

namespace tarn::registry_tool {
namespace {

utils::ErrorValue UsageError(std::string message) {
  return utils::ErrorValue{std::move(message)};
}

// One row of the command table. The counts are of plain arguments after the command name, so for
// licence and token the subcommand word is counted too.
struct CommandInfo {
  std::string_view name;
  Command command;
  size_t min_args;
  size_t max_args;  // SIZE_MAX: any number
};

// The largest size_t, so the test for more than max_args can never be true for it.
constexpr size_t kAny = static_cast<size_t>(-1);
// enroll's range of 0 to 2 also lets one argument through, which ParseArguments refuses
// separately. licence and token accept any count here because the right count depends on their
// subcommand.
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
  // A missing subcommand becomes the empty text, which matches none of the three names and so gets
  // the same refusal as an unknown one.
  const std::string sub = o.args.empty() ? "" : o.args[0];
  // Counts the subcommand itself: "token list" has 1 argument and "token revoke ci" has 2. An
  // unknown subcommand gets 2 as well, but is refused before the number is used.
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
  // Tested after the name and the count, so "token add" alone is told about the missing name
  // first, and about the scope only once a name is there.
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

// One row of the licence subcommand table. Unlike in CommandInfo, the counts leave out the
// subcommand word, and wanted completes the message "licence SUB takes ...".
struct LicenceCommandInfo {
  std::string_view name;
  LicenceCommand command;
  size_t min_args;  // after the subcommand
  size_t max_args;
  std::string_view wanted;
};

// The counts hold once LicenceArguments has removed the subcommand: "licence list" may be followed
// by nothing or by one label.
constexpr std::array<LicenceCommandInfo, 5> kLicenceCommands = {{
    {"issue", LicenceCommand::kIssue, 1, 1, "one label"},
    {"list", LicenceCommand::kList, 0, 1, "a label, or none"},
    {"show", LicenceCommand::kShow, 1, 1, "one licence id"},
    {"revoke", LicenceCommand::kRevoke, 1, 1, "one licence id"},
    {"revocations", LicenceCommand::kRevocations, 0, 0, "no arguments"},
}};

// Which command an option belongs to, for the refusal of it elsewhere.
struct Misplaced {
  // True when the option is present and the chosen subcommand does not take it, so a row that is
  // false needs no action.
  bool given;
  // The text also decides the grammar of the refusal: if it contains " and ", the message says
  // "are options of", otherwise "is an option of".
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
  // Ties an option's name to the field it fills. The pointer to member lets one loop serve the
  // whole table, so another option with a single text value needs only a row and a field.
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
      // A repeated option overwrites the earlier value: "--days 30 --days 60" leaves "60". The
      // text is stored unparsed.
      l.*named.field = std::string(*value);
      return true;
    }
  }
  TARN_ASSIGN_OR_RETURN(const auto feature, OptionValue("--feature", args, i));
  // Repeats add up here, in the order given, which is why this option is handled outside the table
  // of single values.
  if (feature) l.features.emplace_back(*feature);
  return feature.has_value();
}

// The subcommand of `licence`, its arguments, and which options it takes.
std::expected<Options, utils::ErrorValue> LicenceArguments(Options options) {
  const std::string sub = options.args.empty() ? "" : options.args[0];
  // Stays null when no row matches, which covers both a missing and an unknown subcommand.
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
  // Drops the subcommand so that the table's counts apply. args and places run in step, entry for
  // entry, so both lose their first: for "licence issue web1" they go from {issue, web1} and {2,
  // 3} to {web1} and {3}.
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
  // The two subcommands that sign something: both may have the key options, and both must have
  // --signing-key.
  const bool signs = issue || l.command == LicenceCommand::kRevocations;
  // Each row pairs a condition with the words for its refusal. All the conditions are worked out
  // first, and the order of the rows decides which refusal is given when several are true.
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
  // Stops at the first row that is true, so one message is given at a time: "licence show X --json
  // --days 3" is refused for --days, whose row comes before that of --json.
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
  // Comes after the misplaced options, so a command with both faults hears about the misplaced one
  // first.
  if (signs && !l.signing_key) {
    return std::unexpected(
        UsageError("licence " + sub + " needs --signing-key FILE"));
  }
  if (issue) {
    if (!l.product) {
      return std::unexpected(UsageError("licence issue needs --product NAME"));
    }
    // Passes on only whether each of the three terms was given, not its value, so a malformed
    // number or date is not noticed at this point.
    if (auto problem = registry::OneTermProblem(
            l.days.has_value(), l.expires.has_value(), l.perpetual)) {
      return std::unexpected(UsageError(registry::TermProblemText(*problem)));
    }
  }
  return options;
}

}  // namespace

// Options are collected before it is known whether they fit, because they may stand on either side
// of the command: "--json list" and "list --json" give the same result. Whether they belong to the
// command is settled after the loop.
std::expected<Options, utils::ErrorValue> ParseArguments(
    std::span<const std::string_view> args) {
  Options options;
  std::optional<CommandInfo> command;
  // Set by "--" and never cleared: from there on a leading dash has no meaning, so a label such as
  // "-web" can still be given.
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is a plain argument, as is anything after "--".
    const bool is_option =
        !options_ended && arg.starts_with("-") && arg.size() > 1;
    if (!is_option) {
      // The first plain argument has to be the command; later ones are its arguments even if they
      // spell a command, so "show list" asks for the label "list".
      if (!command) {
        for (const CommandInfo& info : kCommands) {
          if (info.name == arg) command = info;
        }
        // Refused on the spot, so an unknown command is an error even when --help is also on the
        // line.
        if (!command) {
          return std::unexpected(
              UsageError("unknown command " + utils::QuoteForMessage(arg)));
        }
      } else {
        options.args.emplace_back(arg);
        // The argument's position in args, counted from 1 and kept in step with options.args.
        // "enroll web1 CODE" gives {2, 3}, and options standing in between are counted: "enroll
        // --json web1 CODE" gives {3, 4}.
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
      // Reached when the option was taken and also when reading it failed; the macro returns the
      // failure. A plain "not this one" makes the condition false and lets the next branch try.
      // The branches below with OptionValue follow the same pattern.
      TARN_RETURN_IF_ERROR(taken);
    } else if (auto scope = OptionValue("--scope", args, i); !scope || *scope) {
      TARN_RETURN_IF_ERROR(scope);
      // Two steps of unwrapping: the first star opens the expected, which the line above has shown
      // to hold no error, and the second the optional, which the condition has shown to be set.
      options.scope = std::string(**scope);
    } else if (auto since = OptionValue("--since", args, i); !since || *since) {
      TARN_RETURN_IF_ERROR(since);
      options.since = std::string(**since);
    } else if (auto db = OptionValue("--db", args, i); !db || *db) {
      TARN_RETURN_IF_ERROR(db);
      options.db = std::string(**db);
    } else if (auto key = OptionValue("--key-file", args, i); !key || *key) {
      TARN_RETURN_IF_ERROR(key);
      // Repeats add up in the order given, and the help text promises that keys are tried in that
      // order. --scope, --since and --db keep the last value instead.
      options.key_files.emplace_back(**key);
    } else if (auto match = OptionValue("--match", args, i); !match || *match) {
      TARN_RETURN_IF_ERROR(match);
      // Recorded apart from the value because "any" is also the default: without it,
      // LicenceArguments could not tell an explicit "--match any" from none, and could not refuse
      // it outside licence issue.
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
      // An argument that starts with a dash but has the look of a code is taken as one, with no
      // "--" needed. The option names are tried first, so they win over this reading, and before a
      // command is known such an argument is an unknown option.
      options.args.emplace_back(arg);
      options.places.push_back(i + 1);
    } else {
      return std::unexpected(
          UsageError("unknown option " + utils::QuoteForMessage(arg)));
    }
  }
  // Returned before the command is checked, so "--help" works alone or beside a command with the
  // wrong number of arguments. Errors met inside the loop have already been returned by then.
  if (options.help || options.version) return options;
  if (!command) return std::unexpected(UsageError("no command given"));
  options.command = command->command;
  const std::string name(command->name);
  if (options.args.size() < command->min_args ||
      options.args.size() > command->max_args) {
    // "one label" is left for show, history and forget: the commands without arguments have a
    // maximum of 0, and check, licence and token cannot fail this test.
    std::string wanted = command->command == Command::kEnroll
                             ? "a label and a code, or none"
                         : command->max_args == 0 ? "no arguments"
                                                  : "one label";
    return std::unexpected(UsageError(name + " takes " + wanted));
  }
  // One argument lies within the table's range of 0 to 2 but is neither form of enroll: no
  // arguments reads lines from standard input, two are a label and its code.
  if (command->command == Command::kEnroll && options.args.size() == 1) {
    return std::unexpected(
        UsageError("enroll takes a label and a code, or none"));
  }
  // Has to come before the checks below, which refuse the licence options and --allow-duplicate
  // for other commands; licence issue takes both.
  if (command->command == Command::kLicence) {
    return LicenceArguments(std::move(options));
  }
  if (command->command == Command::kToken) {
    // Decides about --scope itself, as it depends on the subcommand; for the other commands that
    // reach this point, the branch below refuses it.
    TARN_RETURN_IF_ERROR(TokenArguments(options));
  } else if (options.scope) {
    return std::unexpected(
        UsageError("--scope is an option of token add only"));
  }
  if (options.since && command->command != Command::kAudit) {
    return std::unexpected(UsageError("--since is an option of audit only"));
  }
  // One message covers both options, so "list --replace" is also told about --allow-duplicate.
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
  // Only commands other than licence get this far. --match is not in the list, since the usage
  // line offers it as a general option.
  if (l.signing_key || l.passphrase_file || l.product || l.days || l.expires ||
      l.perpetual || l.not_before || !l.features.empty()) {
    return std::unexpected(
        UsageError("--signing-key, --passphrase-file, --product, --days, "
                   "--expires, --perpetual, --not-before and --feature are "
                   "options of licence only"));
  }
  return options;
}

// The pieces are joined as adjacent literals, so TARN_VERSION must expand to a string literal.
std::string VersionText() { return "tarn_machine_registry " TARN_VERSION "\n"; }

// The text is two raw literals with TARN_DEFAULT_KEY_FILE between them, which must itself be a
// string literal. A closing bracket directly followed by a double quote would end a raw literal
// early, so new text must avoid that pair. Commands, argument counts and option rules are written
// out here by hand; a change to the tables or checks above has to be repeated in this text.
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
                     Its licences are kept, tied to no machine. Refused
                     while it holds licences neither expired nor revoked:
    --revoke-licences  Revoke them, and forget it.
  export             Write the whole registry as JSON Lines (its machines,
                     observations and licences; not the service's tokens
                     or audit log).
  import             Read an export from standard input into an empty
                     registry.

Licences (signed with an Ed25519 private key, checked on the host by
tarn_machine_licence):
  licence issue LABEL --signing-key FILE --product NAME
          (--days N | --expires YYYY-MM-DD | --perpetual)
          [--not-before YYYY-MM-DD] [--feature NAME[=VALUE]]...
          [--match any|all] [--allow-duplicate] [--passphrase-file FILE]
                     Sign a licence bound to the identifying elements of
                     the label's machine, write it to standard output and
                     record it. --days counts from --not-before (default:
                     now); --expires ends it at the end of that day (UTC).
                     Refused for a label not enrolled, a machine with no
                     identifying element, and one that shares an element
                     with another label unless --allow-duplicate.
  licence list [LABEL]
                     Every licence issued (to the label's machine): id,
                     label, product, issued, expires, state (valid,
                     expired, revoked); --json for JSON Lines.
  licence show ID    Write the licence file again, byte for byte.
  licence revoke ID  Record the licence as revoked.
  licence revocations --signing-key FILE [--passphrase-file FILE]
                     Write the signed list of every revoked licence id.
  The key file must be readable by its owner only. An encrypted key's
  passphrase is read from the first line of --passphrase-file, or asked on
  the terminal; never from the command line. The key is never stored: the
  registry keeps its key id.

The service (tarn_machine_registryd):
  token add NAME --scope SCOPE[,SCOPE]...
                     Make a bearer token for the service and write it to
                     standard output, once: the registry keeps only its
                     SHA-256. Scopes: enroll, check, read, licence. NAME is
                     1 to 64 of A-Z a-z 0-9 . _ -, and is never reused.
  token list         Every token: name, scopes, when made and revoked
                     (--json for JSON Lines); never the token.
  token revoke NAME  The token no longer lets anyone in.
  audit [--since TIME]
                     Every write recorded (by the service and by forget,
                     licence and token commands): time, action, subject,
                     detail, token name, remote address, request id; from
                     TIME (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, UTC) on.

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
     (a licence or a forget refused, a licence id not found: nothing
     recorded)
  2  usage error, no key could be loaded (or the signing key), the
     registry cannot be opened, read or written, or reading input or
     writing output failed
Nothing but the name of a key file is ever stored.
)";
}

}  // namespace tarn::registry_tool
