#include "tarn_common/tarn_ip.h"

#include "tarn_common/external_address.h"
#include "tarn_common/interfaces.h"
#include "utils/log/logger.h"

namespace tarn {

std::string Get_internal() {
  auto addresses = ListAddresses();
  if (!addresses) {
    utils::log::Error("get Internal ip:", addresses.error());
    return "";
  }
  return ChooseInternalAddress(*addresses);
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
