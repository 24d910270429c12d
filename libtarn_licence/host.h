#ifndef TARN_LIBTARN_LICENCE_HOST_H_
#define TARN_LIBTARN_LICENCE_HOST_H_

// The host's identity as a licence is bound to it: the elements the
// sending tool puts in its machine code, read with that tool's probes.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_common/interfaces.h"
#include "tarn_licence/verdict.h"
#include "utils/base/error_value.h"

namespace tarn::licence {

// The product identifier element from what GetProductUuid() gave, as the
// machine code carries it; nullopt when it could not be read ("error") or
// is empty (the sending tool then makes no code).
std::optional<std::string> ProductIdElement(std::string_view probed);

// The identity from the probes' results; the listing's error when the
// interfaces could not be listed.
std::expected<HostIdentity, utils::ErrorValue> IdentityFrom(
    std::string_view probed_product_uuid, const InterfaceListing& listing);

// Asks the system: the product UUID file and one interface listing.
std::expected<HostIdentity, utils::ErrorValue> ReadHostIdentity();

}  // namespace tarn::licence

#endif  // TARN_LIBTARN_LICENCE_HOST_H_
