#ifndef TARN_TARN_MACHINE_REGISTRY_COMMANDS_H_
#define TARN_TARN_MACHINE_REGISTRY_COMMANDS_H_

// The tool's commands, for Run (run.cc): each opens the store it needs and
// returns its exit status, or the failure that ends it, which Run says.

#include <unistd.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tarn_licence/signing.h"
#include "tarn_machine_registry/arguments.h"
#include "tarn_machine_registry/format.h"
#include "tarn_open/key_ring.h"
#include "tarn_registry/licence_rules.h"
#include "tarn_registry/tokens.h"
#include "utils/base/buffered_output.h"
#include "utils/base/error_value.h"

namespace tarn::registry_tool {

inline constexpr int kRefused = 1;
inline constexpr int kFailed = 2;

using Status = std::expected<int, utils::ErrorValue>;

// One line "tarn_machine_registry: <message>" on standard error.
void Complain(std::string_view message);

// Standard output through a buffer; remembers the first failure.
class Output : public utils::BufferedOutput {
 public:
  Output() : BufferedOutput(STDOUT_FILENO) {}

  // Flushes; false (after saying why) when some write failed.
  bool Finish();
};

// Opens `code` under the ring: the report with `received` filled, or with
// `unopened` saying why not (codes.cc).
CodeReport OpenCode(KeyRing& ring, std::string_view code, Source source);
// Decides each of `codes` (all opened; enroll as their `enroll` says, each
// under its policy, stamped `now`; check under `match`), in the caller's
// transaction, and sets its outcome (codes.cc).
utils::Result<void> DecideCodes(registry::Store& store,
                                std::span<CodeReport* const> codes, bool enroll,
                                registry::Match match, std::string_view now);
// The ring of --key-file (or the deployment's), each key that could not be
// loaded complained of; none, after saying so, when no key loaded.
std::optional<KeyRing> LoadRing(const Options& options);

// The key of --signing-key, its passphrase from --passphrase-file or else
// the terminal (licence.cc).
utils::Result<licence::PrivateKey> LoadSigningKey(const Options& options);

// What `licence issue` decided for a label (licence.cc).
struct Issued {
  registry::IssueOutcome outcome = registry::IssueOutcome::kIssue;
  // Why it was refused, as the tool says it.
  std::string refusal;
  registry::LicenceRow row;  // kIssue: the licence, recorded
};
// Whether the terms of `options.licence` make a licence: the usage error
// saying why not.
utils::Result<void> CheckTerms(const Options& options);
// The terms of `options.licence` (a usage error when they are wrong),
// signed with `key` for the label `options.args[0]` and recorded with an
// audit row by `actor`, inside the caller's write transaction (which a
// refusal leaves unwritten).
utils::Result<Issued> IssueLicence(registry::Store& store,
                                   const Options& options,
                                   const licence::PrivateKey& key,
                                   const registry::Actor& actor);
// The signed list of every revoked licence, made now.
utils::Result<std::string> SignedRevocations(registry::Store& store,
                                             const licence::PrivateKey& key);

// enroll and check (codes.cc).
Status RunCodes(const Options& options, const std::string& path);
// licence issue, list, show, revoke and revocations (licence.cc).
Status RunLicence(const Options& options, const std::string& path);
// token add, list and revoke, and audit (service.cc).
Status RunToken(const Options& options, const std::string& path);
Status RunAudit(const Options& options, const std::string& path);

}  // namespace tarn::registry_tool

#endif  // TARN_TARN_MACHINE_REGISTRY_COMMANDS_H_
