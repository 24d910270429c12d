/*
 * Reads the licence tool's command line, picks the public key files and holds the help and version
 * texts. ParseArguments fills Options from a table, gathers the remaining words and then insists
 * on a single licence file unless help or version was asked for. PublicKeyFiles works on the
 * finished Options and falls back to the environment and then to a path set at build time.
 */
#include "tarn_machine_licence/arguments.h"

#include <utility>

#include "utils/base/command_line.h"

namespace tarn::licence_tool {
namespace {

utils::ErrorValue UsageError(std::string message) {
  return utils::ErrorValue{std::move(message)};
}

}  // namespace

std::expected<Options, utils::ErrorValue> ParseArguments(
    std::span<const std::string_view> args) {
  Options options;
  // Options marked .once are refused when repeated, while --public-key and --feature collect their
  // values in the order given.
  const utils::Option table[] = {
      {.name = "--help", .target = &options.help, .alias = "-h"},
      {.name = "--version", .target = &options.version},
      {.name = "--json", .target = &options.json},
      {.name = "--public-key",
       .target = &options.public_keys,
       .needs = "a file"},
      {.name = "--revocations",
       .target = &options.revocations,
       .needs = "a file",
       .once = true},
      {.name = "--product",
       .target = &options.product,
       .needs = "a name",
       .once = true},
      {.name = "--feature", .target = &options.features, .needs = "a name"},
      {.name = "--state",
       .target = &options.state,
       .needs = "a file",
       .once = true},
  };
  // "-" alone is standard input, an operand.
  std::vector<std::string> files;
  // Surplus words are accepted here and counted after the whole line has been read, so that the
  // message can tell how many there were and --help can still win over them.
  auto file = [&](const utils::Operand& arg) -> utils::Result<void> {
    files.emplace_back(arg.text);
    return {};
  };
  TARN_RETURN_IF_ERROR(
      utils::ReadCommandLine(args, {.options = table, .operand = file}));
  // Must come before the file count: "--version a b" is accepted, and "--help" needs no licence
  // file. licence_file stays empty in that case.
  if (options.help || options.version) return options;
  if (files.empty())
    return std::unexpected(UsageError("no licence file given"));
  if (files.size() > 1) {
    return std::unexpected(
        UsageError("one licence file is checked at a time, "
                   "not " +
                   std::to_string(files.size())));
  }
  // The count is known to be one here, so front() exists.
  options.licence_file = std::move(files.front());
  return options;
}

// The first source that has something wins and the sources are not merged: with --public-key
// given, the variable is not even looked up. The lookup is passed in, so a caller can supply any
// environment.
std::vector<std::string> PublicKeyFiles(
    const Options& options,
    const std::function<const char*(const char*)>& getenv) {
  if (!options.public_keys.empty()) return options.public_keys;
  const char* set = getenv("TARN_LICENCE_PUBLIC_KEY");
  // The null test has to stand first, as the second test reads the first character. A variable set
  // to "" counts as unset.
  if (set != nullptr && *set != '\0') return {set};
  return {TARN_DEFAULT_LICENCE_KEY_FILE};
}

// Adjacent literals are joined at compile time, so TARN_VERSION has to expand to a string literal.
std::string VersionText() { return "tarn_machine_licence " TARN_VERSION "\n"; }

std::string HelpText() {
  // The raw literal is closed and reopened around TARN_DEFAULT_LICENCE_KEY_FILE, so the help shows
  // the same path that PublicKeyFiles falls back to. The line breaks and indents inside it are
  // printed as they stand.
  return R"(Usage: tarn_machine_licence [--public-key FILE]... [--revocations FILE]
                            [--product NAME] [--feature NAME]...
                            [--state FILE] [--json] LICENCE_FILE

Checks a signed licence file on the machine it is meant for: signed by a
known key, not revoked, for this product and its features, in its time,
and bound to this machine. LICENCE_FILE "-" is standard input.

Options:
  --public-key FILE   A public key (PEM, Ed25519) the licence may be signed
                      by; give it several times for a key ring, the key
                      picked by the licence's key_id. Default:
                      $TARN_LICENCE_PUBLIC_KEY when set and not empty, else
                      )" TARN_DEFAULT_LICENCE_KEY_FILE R"(.
  --revocations FILE  A revocation list signed by a key of the ring; a
                      licence it names is refused.
  --product NAME      The product asking; a licence for another is refused.
  --feature NAME      A feature the product needs; give it once per feature.
  --state FILE        Keeps the latest time seen (created mode 0600), so
                      that a clock set back is noticed, and the newest
                      revocation list's date, so that an older one is
                      refused.
  --json              One JSON object: verdict, licence_id, product, label,
                      features, expires_at, matched, reason (null where the
                      file did not tell).
  --help, --version

The machine: its product identifier (/sys/class/dmi/id/product_uuid, which
most systems let only root read) and the hardware address of every
interface but loopback, up or down.

Verdicts, in the order checked:
  malformed, unknown-key, bad-signature, revoked, wrong-product,
  missing-feature, not-yet-valid, expired, clock-behind,
  identity-unreadable, other-machine, valid.

Exit status:
  0  the licence is valid here
  1  any other verdict
  2  usage error, a key, revocation list or state file that cannot be
     used, a revocation list older than the state's, or a licence file
     that cannot be read
)";
}

}  // namespace tarn::licence_tool
