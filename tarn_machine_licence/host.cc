/*
 * Gathers the identity elements of this host, cleaning the probed product identifier and listing
 * the hardware addresses.
 */
#include "tarn_machine_licence/host.h"

#include "tarn_common/get_machine_id.h"

namespace tarn::licence_tool {

std::optional<std::string> ProductIdElement(std::string_view probed) {
  // The probe reports failure as the exact text "error". Text of nothing but breaks and spaces
  // also counts as no identifier.
  if (probed == "error") return std::nullopt;
  std::string element = RemoveBreaksAndSpaces(probed);
  if (element.empty()) return std::nullopt;
  return element;
}

std::expected<licence::HostIdentity, utils::ErrorValue> IdentityFrom(
    std::string_view probed_product_uuid, const InterfaceListing& listing) {
  // A failed listing fails the whole identity, while a missing identifier just leaves product_id
  // empty.
  TARN_RETURN_IF_ERROR(listing);
  licence::HostIdentity host;
  host.product_id = ProductIdElement(probed_product_uuid);
  host.hardware_addresses = AllHardwareAddresses(listing->links);
  return host;
}

std::expected<licence::HostIdentity, utils::ErrorValue> ReadHostIdentity() {
  return IdentityFrom(GetProductUuid(), ListInterfaces());
}

}  // namespace tarn::licence_tool
