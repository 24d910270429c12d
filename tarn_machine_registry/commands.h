#ifndef TARN_TARN_MACHINE_REGISTRY_COMMANDS_H_
#define TARN_TARN_MACHINE_REGISTRY_COMMANDS_H_

// The tool's commands, for Run (run.cc): each opens the store it needs and
// returns its exit status, or the failure that ends it, which Run says.

#include <unistd.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarn_licence/signing.h"
#include "tarn_machine_registry/arguments.h"
#include "tarn_open/key_ring.h"
#include "tarn_registry/code_report.h"
#include "tarn_registry/desk.h"
#include "tarn_registry/licence_rules.h"
#include "tarn_registry/licence_terms.h"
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

// The ring of --key-file (or the deployment's), each key that could not be
// loaded complained of; none, after saying so, when no key loaded.
std::optional<KeyRing> LoadRing(const Options& options);

// The tool's own translation: `licence issue`'s options as the desk's
// terms (licence.cc). Not the daemon's, which makes registry::LicenceTerms
// from its request body itself.
registry::LicenceTerms TermsOf(const Options& options);
// The key of --signing-key, its passphrase from --passphrase-file or else
// the terminal (licence.cc).
utils::Result<licence::PrivateKey> LoadSigningKey(const Options& options);

// enroll and check (codes.cc).
Status RunCodes(const Options& options, const std::string& path);
// licence issue, list, show, revoke and revocations (licence.cc).
Status RunLicence(const Options& options, const std::string& path);
// token add, list and revoke, and audit (service.cc).
Status RunToken(const Options& options, const std::string& path);
Status RunAudit(const Options& options, const std::string& path);

}  // namespace tarn::registry_tool

#endif  // TARN_TARN_MACHINE_REGISTRY_COMMANDS_H_
