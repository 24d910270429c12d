#ifndef TARN_TARN_MACHINE_REGISTRY_ARGUMENTS_H_
#define TARN_TARN_MACHINE_REGISTRY_ARGUMENTS_H_

// The command line of tarn_machine_registry and where its store lives.

#include <expected>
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
  kLicence,
  kToken,
  kAudit,
};

// What `licence` does: its first argument.
enum class LicenceCommand {
  kIssue,
  kList,
  kShow,
  kRevoke,
  kRevocations,
};

// The options of `licence issue` and `licence revocations`, as given;
// their values are checked when the licence is made (licence.cc).
struct LicenceOptions {
  LicenceCommand command = LicenceCommand::kList;
  std::optional<std::string> signing_key;
  std::optional<std::string> passphrase_file;
  std::optional<std::string> product;
  std::optional<std::string> days;     // "--days N"
  std::optional<std::string> expires;  // YYYY-MM-DD
  bool perpetual = false;
  std::optional<std::string> not_before;  // YYYY-MM-DD
  std::vector<std::string> features;      // NAME[=VALUE], as given
  bool match_given = false;
};

struct Options {
  std::optional<std::string> db;
  std::vector<std::string> key_files;  // empty: the deployment's setting
  bool json = false;
  registry::Match match = registry::Match::kAny;
  bool replace = false;
  bool allow_duplicate = false;
  bool revoke_licences = false;      // forget
  std::optional<std::string> scope;  // token add
  std::optional<std::string> since;  // audit
  LicenceOptions licence;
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
// of arguments for the command, an option on a command it is not one of
// (--replace: enroll; --allow-duplicate: enroll, licence issue;
// --revoke-licences: forget; the licence options: licence issue, and
// --signing-key and --passphrase-file for licence revocations too), more
// than one of --days, --expires and --perpetual.
std::expected<Options, utils::ErrorValue> ParseArguments(
    std::span<const std::string_view> args);


}  // namespace tarn::registry_tool

#endif  // TARN_TARN_MACHINE_REGISTRY_ARGUMENTS_H_
