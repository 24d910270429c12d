#ifndef TARN_TARN_COMMON_GET_MACHINE_ID_H_
#define TARN_TARN_COMMON_GET_MACHINE_ID_H_

// The machine code: product identifier, hardware address, internal address
// and external address joined with "^".

#include <string>
#include <string_view>

#include "tarn_common/interfaces.h"
#include "tarn_common/product_uuid.h"

namespace tarn {

// The four elements joined with "^", empty elements keeping their place;
// the empty text when the product identifier is empty (no address lookup is
// made then). The interfaces are listed once, for both addresses. Stops the
// process with status 2 when they cannot be listed.
std::string GetMachineCode();

// The hardware address of the first interface that is up, is not loopback
// and has one, as lowercase hex pairs joined by ":"; empty when none does.
// When the interfaces cannot be listed, writes
// "panic: Poor soul, here is what you got: <message>" to standard error and
// exits with status 2: the one place the libraries end the process.
// HardwareAddressOf (interfaces.h) is the same without the stop.
std::string GetMacAddr();
// The same, from a listing already taken.
std::string GetMacAddr(const InterfaceListing& listing);

}  // namespace tarn

#endif  // TARN_TARN_COMMON_GET_MACHINE_ID_H_
