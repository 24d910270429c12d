/*
 * Turns signed text into something to act on: a revocation text into a list, a licence into a
 * report. The list made by the first two functions is handed to Check through its options. Check
 * leaves at the first step that fails, and writes the state last, once a report stands. A refused
 * licence is still a report, while a state, licence or host that can't be read is an error.
 */
#include "libtarn_licence/check.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "libtarn_licence/files.h"
#include "tarn_licence/armour.h"
#include "tarn_licence/utc_time.h"
#include "utils/base/strings.h"

namespace tarn::licence {

std::expected<Revocations, utils::ErrorValue> ParseRevocationsFile(
    std::string_view text, std::string_view context,
    std::span<const PublicKey> ring) {
  auto list = VerifyRevocations(text, ring);
  if (!list) {
    const Verdict verdict = list.error().verdict;
    // For a list loaded from a file the context opens as "revocation list <path>: unknown-key".
    utils::ErrorValue error = utils::ContextError(
        std::string(context) + ": " + std::string(VerdictName(verdict)),
        list.error().message);
    // A list signed by a key the ring lacks may be whole; any other that
    // does not verify is damaged.
    if (verdict != Verdict::kUnknownKey) {
      error.kind = utils::ErrorKind::kCorrupt;
    }
    return std::unexpected(std::move(error));
  }
  return std::move(*list);
}

std::expected<Revocations, utils::ErrorValue> LoadRevocations(
    const std::string& path, std::span<const PublicKey> ring) {
  TARN_ASSIGN_OR_RETURN(
      const std::string text,
      ReadBounded(path, "revocation list", kMaxRevocationsFileSize));
  return ParseRevocationsFile(
      text, "revocation list " + utils::QuoteForMessage(path), ring);
}

std::expected<Report, utils::ErrorValue> Check(std::span<const PublicKey> ring,
                                               LicenceSource read,
                                               const CheckOptions& options,
                                               HostSource host) {
  std::optional<State> state;
  if (options.state) {
    TARN_ASSIGN_OR_RETURN(state, ReadState(*options.state));
  }
  const Revocations* list = options.revocations;
  // Only a strictly older list is refused, so the same one can be used at every check. A state
  // that has seen no list sets no bound.
  if (list && state && state->revocations &&
      list->issued_at < *state->revocations) {
    return std::unexpected(utils::ErrorValue{
        "revocation list issued at " +
        FormatTime(list->issued_at).value_or("") +
        ": older than the list seen on " +
        FormatTime(*state->revocations).value_or("") + " (state file " +
        utils::QuoteForMessage(*options.state) + ")"});
  }
  TARN_ASSIGN_OR_RETURN(const std::string file, read());
  // The clock is read once, so the decision and the state kept share one time.
  const int64_t now =
      options.now.value_or(static_cast<int64_t>(std::time(nullptr)));

  Report report;
  auto verified = VerifyLicence(file, ring);
  if (!verified) {
    report = RejectedReport(verified.error());
  } else {
    DecisionInput input;
    TARN_ASSIGN_OR_RETURN(input.host, host());
    input.now = now;
    input.revocations = list;
    // With no product asked for, the licence's own is put in, so the comparison can't fail.
    input.product = options.product.value_or(verified->product);
    input.features = options.features;
    if (state) input.latest_seen = state->seen;
    report = DecidedReport(*verified, Decide(*verified, input), input);
  }

  // Every other verdict gets here, malformed included.
  if (options.state && report.verdict != Verdict::kClockBehind) {
    State kept = state.value_or(State{now, std::nullopt});
    // A clock slightly behind is tolerated, so `now` may be the earlier one: with 12:00 kept and
    // 11:58 now, 12:00 stays, and small steps back can't add up.
    kept.seen = std::max(kept.seen, now);
    // Not older than the one kept: checked above.
    if (list) kept.revocations = list->issued_at;
    // If the write fails, the caller gets the error in place of the report.
    TARN_RETURN_IF_ERROR(WriteState(*options.state, kept));
  }
  return report;
}

}  // namespace tarn::licence
