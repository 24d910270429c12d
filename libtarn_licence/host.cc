/*
 * Builds the host's identity from the product UUID and the interface listing. The system is asked
 * only in ReadHostIdentity; the rest works on results passed in.
 */
#include "libtarn_licence/host.h"

#include "tarn_common/product_uuid.h"

namespace tarn::licence {

std::optional<std::string> ProductIdElement(std::string_view probed) {
  if (probed == "error") return std::nullopt;
  std::string element = RemoveBreaksAndSpaces(probed);
  if (element.empty()) return std::nullopt;
  return element;
}

std::expected<HostIdentity, utils::ErrorValue> IdentityFrom(
    std::string_view probed_product_uuid, const InterfaceListing& listing) {
  TARN_RETURN_IF_ERROR(listing);
  HostIdentity host;
  // An unreadable identifier leaves this nullopt and is no error here; only the listing can fail
  // the whole.
  host.product_id = ProductIdElement(probed_product_uuid);
  host.hardware_addresses = AllHardwareAddresses(listing->links);
  return host;
}

std::expected<HostIdentity, utils::ErrorValue> ReadHostIdentity() {
  return IdentityFrom(GetProductUuid(), ListInterfaces());
}

}  // namespace tarn::licence
