#include "tarn_machine_licence/run.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tarn_licence/armour.h"
#include "tarn_licence/signing.h"
#include "tarn_machine_licence/files.h"
#include "tarn_machine_licence/host.h"
#include "utils/base/strings.h"

namespace tarn::licence_tool {
namespace {

std::expected<std::vector<licence::PublicKey>, utils::ErrorValue> LoadRing(
    const std::vector<std::string>& files) {
  std::vector<licence::PublicKey> ring;
  for (const std::string& file : files) {
    TARN_ASSIGN_OR_RETURN(auto key, licence::LoadPublicKey(file));
    ring.push_back(std::move(key));
  }
  return ring;
}

// A list no key of the ring signed is no list at all: refusing to check
// is safer than checking without it.
std::expected<licence::Revocations, utils::ErrorValue> LoadRevocations(
    const std::string& path, const std::vector<licence::PublicKey>& ring) {
  TARN_ASSIGN_OR_RETURN(
      const std::string text,
      ReadBounded(path, "revocation list", licence::kMaxFileSize));
  auto list = licence::VerifyRevocations(text, ring);
  if (!list) {
    return std::unexpected(utils::ContextError(
        "revocation list " + utils::QuoteForMessage(path) + ": " +
            std::string(licence::VerdictName(list.error().verdict)),
        list.error().message));
  }
  return std::move(*list);
}

}  // namespace

std::expected<Report, utils::ErrorValue> Check(
    const Options& options,
    const std::function<const char*(const char*)>& getenv) {
  TARN_ASSIGN_OR_RETURN(const auto ring,
                        LoadRing(PublicKeyFiles(options, getenv)));
  std::optional<licence::Revocations> revocations;
  if (options.revocations) {
    TARN_ASSIGN_OR_RETURN(revocations,
                          LoadRevocations(*options.revocations, ring));
  }
  std::optional<int64_t> latest_seen;
  if (options.state) {
    TARN_ASSIGN_OR_RETURN(latest_seen, ReadState(*options.state));
  }
  TARN_ASSIGN_OR_RETURN(
      const std::string file,
      ReadBounded(options.licence_file, "licence file", licence::kMaxFileSize));
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  Report report;
  auto verified = licence::VerifyLicence(file, ring);
  if (!verified) {
    report = RejectedReport(verified.error());
  } else {
    TARN_ASSIGN_OR_RETURN(licence::HostIdentity host, ReadHostIdentity());
    licence::DecisionInput input;
    input.host = std::move(host);
    input.now = now;
    input.revocations = revocations ? &*revocations : nullptr;
    // Without --product any product will do.
    input.product = options.product ? *options.product : verified->product;
    input.features = options.features;
    input.latest_seen = latest_seen;
    report = DecidedReport(*verified, licence::Decide(*verified, input), input);
  }

  // A clock that was set back must not lower what was seen.
  if (options.state && report.verdict != licence::Verdict::kClockBehind) {
    TARN_RETURN_IF_ERROR(WriteState(
        *options.state, latest_seen ? std::max(*latest_seen, now) : now));
  }
  return report;
}

}  // namespace tarn::licence_tool
