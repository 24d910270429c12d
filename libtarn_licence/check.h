#ifndef TARN_LIBTARN_LICENCE_CHECK_H_
#define TARN_LIBTARN_LICENCE_CHECK_H_

// One check of a licence on this host, from a key ring to the report: the
// state read, the licence's signature, the host's identity, the decision,
// and the time seen kept. What the C interface (tarn/licence.h) wraps.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libtarn_licence/report.h"
#include "tarn_licence/payload.h"
#include "tarn_licence/signing.h"
#include "tarn_licence/verdict.h"
#include "utils/base/error_value.h"
#include "utils/base/function_ref.h"

namespace tarn::licence {

// The revocation list in `text`; `context` opens every error. A list no
// key of the ring signed is an error, not a list: refusing to check is
// safer than checking without it. It is of kind kCorrupt but for one
// signed by a key the ring does not hold (unknown-key), which may be whole.
std::expected<Revocations, utils::ErrorValue> ParseRevocationsFile(
    std::string_view text, std::string_view context,
    std::span<const PublicKey> ring);
// The same, read (bounded) from `path`; errors name it.
std::expected<Revocations, utils::ErrorValue> LoadRevocations(
    const std::string& path, std::span<const PublicKey> ring);

struct CheckOptions {
  const Revocations* revocations = nullptr;  // verified; nullptr: none
  std::optional<std::string_view> product;   // nullopt: any product
  std::span<const std::string> features;     // names the caller needs
  std::optional<std::string> state;          // the state file, if any
  std::optional<int64_t> now;                // nullopt: the system clock
};

using LicenceSource =
    utils::FunctionRef<std::expected<std::string, utils::ErrorValue>()>;
using HostSource =
    utils::FunctionRef<std::expected<HostIdentity, utils::ErrorValue>()>;

// The report on the licence `read` gives, or why no verdict could be
// given: the state file that cannot be read or written, a revocation list
// older than the one the state kept (an old list given again), a licence
// that cannot be read, a host whose interfaces cannot be listed. The state
// is read before the licence; the host only once the signature held. A
// clock found behind writes no state; otherwise the state keeps the later
// of its time and now, and the issue time of the list checked with.
std::expected<Report, utils::ErrorValue> Check(std::span<const PublicKey> ring,
                                               LicenceSource read,
                                               const CheckOptions& options,
                                               HostSource host);

}  // namespace tarn::licence

#endif  // TARN_LIBTARN_LICENCE_CHECK_H_
