#include "tarn_common/tarn_ip.h"

#include "tarn_common/external_address.h"
#include "tarn_common/interfaces.h"
#include "utils/log/logger.h"

namespace tarn {

std::expected<std::string, utils::ErrorValue> InternalAddress() {
  auto addresses = ListAddresses();
  if (!addresses) return std::unexpected(addresses.error());
  return ChooseInternalAddress(*addresses);
}

std::string Get_internal() {
  auto address = InternalAddress();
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
