#ifndef TARN_TARN_COMMON_EXTERNAL_ADDRESS_H_
#define TARN_TARN_COMMON_EXTERNAL_ADDRESS_H_

#include <expected>
#include <string>

#include "utils/log/error_value.h"

namespace tarn {

// GET http://<service>/raw, the service taken from
// $TARN_MACHINE_ID_IP_SERVICE or the build's default. Gives the body byte
// for byte whatever the status; the empty text when the body could not be
// read or was over the bound. An error when no response was had.
std::expected<std::string, utils::ErrorValue> FetchExternalAddress();

}  // namespace tarn

#endif  // TARN_TARN_COMMON_EXTERNAL_ADDRESS_H_
