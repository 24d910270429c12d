#include "tarn_common/get_machine_id.h"

#include <unistd.h>

#include <cstdlib>

#include "tarn_common/interfaces.h"
#include "tarn_common/tarn_ip.h"
#include "utils/base/error_value.h"
#include "utils/base/write_all.h"

namespace tarn {
namespace {

// Nothing else has run yet when this is called, so no output is pending.
[[noreturn]] void Stop(const utils::ErrorValue& error) {
  std::string line =
      "panic: Poor soul, here is what you got: " + error.message + "\n";
  utils::WriteAll(STDERR_FILENO, line);
  std::exit(2);
}

}  // namespace

std::string GetMachineCode() {
  // The hardware address comes first so that its stop ends the process
  // before anything else is looked at.
  const InterfaceListing listing = ListInterfaces();
  std::string hardware = GetMacAddr(listing);
  std::string product = RemoveBreaksAndSpaces(GetProductUuid());
  // Without a product identifier there is no machine code, and no request
  // may leave the host.
  if (product.empty()) return "";
  std::string internal = Get_internal(listing);
  std::string external = Get_external();
  return product + "^" + hardware + "^" + internal + "^" + external;
}

std::string GetMacAddr() { return GetMacAddr(ListInterfaces()); }

std::string GetMacAddr(const InterfaceListing& listing) {
  auto address = HardwareAddressOf(listing);
  if (!address) Stop(address.error());
  return *address;
}

}  // namespace tarn
