#include "tarn_machine_licence/arguments.h"

#include <utility>

#include "utils/base/strings.h"

namespace tarn::licence_tool {
namespace {

utils::ErrorValue UsageError(std::string message) {
  return utils::ErrorValue{std::move(message)};
}

}  // namespace

std::expected<Options, utils::ErrorValue> ParseArguments(
    std::span<const std::string_view> args) {
  Options options;
  std::vector<std::string> files;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // "-" alone is standard input, not an option.
    const bool is_option =
        !options_ended && arg.starts_with("-") && arg.size() > 1;
    if (!is_option) {
      files.emplace_back(arg);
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
    } else if (auto key = utils::OptionValue("--public-key", "a file", args, i);
               !key || *key) {
      TARN_RETURN_IF_ERROR(key);
      options.public_keys.emplace_back(**key);
    } else if (auto list =
                   utils::OptionValue("--revocations", "a file", args, i);
               !list || *list) {
      TARN_RETURN_IF_ERROR(list);
      if (options.revocations) {
        return std::unexpected(UsageError("--revocations is given twice"));
      }
      options.revocations = std::string(**list);
    } else if (auto product =
                   utils::OptionValue("--product", "a name", args, i);
               !product || *product) {
      TARN_RETURN_IF_ERROR(product);
      if (options.product) {
        return std::unexpected(UsageError("--product is given twice"));
      }
      options.product = std::string(**product);
    } else if (auto feature =
                   utils::OptionValue("--feature", "a name", args, i);
               !feature || *feature) {
      TARN_RETURN_IF_ERROR(feature);
      options.features.emplace_back(**feature);
    } else if (auto state = utils::OptionValue("--state", "a file", args, i);
               !state || *state) {
      TARN_RETURN_IF_ERROR(state);
      if (options.state) {
        return std::unexpected(UsageError("--state is given twice"));
      }
      options.state = std::string(**state);
    } else {
      return std::unexpected(
          UsageError("unknown option " + utils::QuoteForMessage(arg)));
    }
  }
  if (options.help || options.version) return options;
  if (files.empty())
    return std::unexpected(UsageError("no licence file given"));
  if (files.size() > 1) {
    return std::unexpected(
        UsageError("one licence file is checked at a time, "
                   "not " +
                   std::to_string(files.size())));
  }
  options.licence_file = std::move(files.front());
  return options;
}

std::vector<std::string> PublicKeyFiles(
    const Options& options,
    const std::function<const char*(const char*)>& getenv) {
  if (!options.public_keys.empty()) return options.public_keys;
  const char* set = getenv("TARN_LICENCE_PUBLIC_KEY");
  if (set != nullptr && *set != '\0') return {set};
  return {TARN_DEFAULT_LICENCE_KEY_FILE};
}

std::string VersionText() { return "tarn_machine_licence " TARN_VERSION "\n"; }

std::string HelpText() {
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
                      that a clock set back is noticed.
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
     used, or a licence file that cannot be read
)";
}

}  // namespace tarn::licence_tool
