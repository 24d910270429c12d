#ifndef TARN_TARN_COMMON_INTERFACES_H_
#define TARN_TARN_COMMON_INTERFACES_H_

// The host's network interfaces and addresses: thin functions that ask the
// system, and pure functions that choose from what they give.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "utils/base/error_value.h"

struct ifaddrs;

namespace tarn {

// One link as the system reports it (an AF_PACKET entry of getifaddrs).
struct Link {
  std::string name;
  unsigned flags = 0;                     // IFF_*
  uint16_t type = 0;                      // ARPHRD_*
  std::vector<uint8_t> hardware_address;  // of the length reported

  friend bool operator==(const Link&, const Link&) = default;
};

// One IP address of an interface.
struct InterfaceAddress {
  int family = 0;              // AF_INET or AF_INET6
  std::vector<uint8_t> bytes;  // 4 or 16, network order

  friend bool operator==(const InterfaceAddress&,
                         const InterfaceAddress&) = default;
};

struct Interfaces {
  std::vector<Link> links;
  std::vector<InterfaceAddress> addresses;
};

// Copies a getifaddrs list into plain values, keeping the system's order.
// Entries without an address, and families other than AF_PACKET, AF_INET and
// AF_INET6, are left out. Does not take ownership of `list`, which may be
// null.
Interfaces ConvertInterfaces(const ifaddrs* list);

// One listing of the host's interfaces, or why there is none. A run takes
// it once, and both the hardware and the internal address come from it.
using InterfaceListing = std::expected<Interfaces, utils::ErrorValue>;

// Lists links and addresses with one getifaddrs call; the error is
// "getifaddrs: <reason>".
InterfaceListing ListInterfaces();

// The hardware address element of `listing` (ChooseHardwareAddress), or
// the listing's error.
std::expected<std::string, utils::ErrorValue> HardwareAddressOf(
    const InterfaceListing& listing);

// The internal address element of `listing` (ChooseInternalAddress), or
// the listing's error.
std::expected<std::string, utils::ErrorValue> InternalAddressOf(
    const InterfaceListing& listing);

// The hardware address of the first link that is up, is not loopback and has
// one (not empty, not all zero, not a tunnel's endpoint address), as
// lowercase hex pairs joined by ":"; empty when none qualifies.
std::string ChooseHardwareAddress(const std::vector<Link>& links);

// The hardware address, in the same form, of every link that is not
// loopback and has one by the rule of ChooseHardwareAddress, whatever its
// state: a host checking what it was bound to counts a card that is down
// or listed second. In the system's order, each address once.
std::vector<std::string> AllHardwareAddresses(const std::vector<Link>& links);

// The first address with an IPv4 form (IPv4-mapped IPv6 included) outside
// 127.0.0.0/8, in dotted decimal; empty when none qualifies.
std::string ChooseInternalAddress(const std::vector<InterfaceAddress>& list);

}  // namespace tarn

#endif  // TARN_TARN_COMMON_INTERFACES_H_
