/*
 * Gives the internal and the external address as plain strings; a failed lookup becomes an error
 * record and an empty string, so callers get no error value to handle.
 */
#include "tarn_common/tarn_ip.h"

#include "tarn_common/external_address.h"
#include "tarn_common/interfaces.h"
#include "utils/log/logger.h"

namespace tarn {

std::string Get_internal() { return Get_internal(ListInterfaces()); }

std::string Get_internal(const InterfaceListing& listing) {
  auto address = InternalAddressOf(listing);
  if (!address) {
    utils::log::Error("get Internal ip:", address.error());
    return "";
  }
  return *address;
}

std::string Get_external() {
  auto body = FetchExternalAddress();
  if (!body) {
    utils::log::Error("get external ip:", body.error());
    return "";
  }
  return *body;
}

}  // namespace tarn
