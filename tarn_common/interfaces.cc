/*
 * Turns the system's interface list into plain values and picks addresses from them.
 * ListInterfaces takes the list from getifaddrs, and ConvertInterfaces copies it into links and IP
 * addresses, keeping the system's order. The Choose functions work on those copies alone and
 * return the first match, so that order decides the result. HardwareAddressOf and
 * InternalAddressOf add the error of a listing that could not be taken.
 */
#include "tarn_common/interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "utils/base/error_value.h"
#include "utils/base/scoped.h"
#include "utils/base/strings.h"

namespace tarn {
namespace {

// Missing from glibc's <net/if_arp.h>; the kernel's value.
constexpr uint16_t kArphrdIp6Gre = 823;

// Copies the bytes, so the result stays valid after the interface list is freed.
std::vector<uint8_t> BytesAt(const void* start, size_t size) {
  const auto* first = static_cast<const uint8_t*>(start);
  return std::vector<uint8_t>(first, first + size);
}

// IP tunnels report their local endpoint as link-layer address.
bool IsTunnelEndpoint(const Link& link) {
  switch (link.type) {
    case ARPHRD_TUNNEL:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      // The length is checked too: a link of this type whose address is not 4 bytes long is not
      // treated as an endpoint.
      return link.hardware_address.size() == 4;
    case ARPHRD_TUNNEL6:
    case kArphrdIp6Gre:
      return link.hardware_address.size() == 16;
    default:
      return false;
  }
}

// Not loopback, and an address that is not empty, not all zero and not a
// tunnel's endpoint; whether the link must be up is the caller's.
bool HasHardwareAddress(const Link& link) {
  const auto& address = link.hardware_address;
  // any_of is false for an empty range, so an empty address is refused together with an all-zero
  // one.
  return (link.flags & IFF_LOOPBACK) == 0 &&
         std::any_of(address.begin(), address.end(),
                     [](uint8_t b) { return b != 0; }) &&
         !IsTunnelEndpoint(link);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text += ':';
    utils::AppendHex(text, b);
  }
  return text;
}

// The IPv4 form of an address: its own four bytes, or the last four of an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d). Null when it has none.
const uint8_t* Ipv4Form(const InterfaceAddress& address) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0,    0,
                                                0, 0, 0, 0, 0xff, 0xff};
  // The size checks come before any byte is read. The returned pointer refers into the address
  // passed in and is valid only as long as that object is.
  if (address.family == AF_INET && address.bytes.size() == 4) {
    return address.bytes.data();
  }
  if (address.family == AF_INET6 && address.bytes.size() == 16 &&
      std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix),
                 address.bytes.begin())) {
    return address.bytes.data() + 12;
  }
  return nullptr;
}

}  // namespace

// Does not free the list; a null list gives an empty result.
Interfaces ConvertInterfaces(const ifaddrs* list) {
  Interfaces result;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const sockaddr* addr = entry->ifa_addr;
    // getifaddrs may leave the address null for an interface, and the family below is read through
    // it.
    if (addr == nullptr) continue;
    switch (addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(addr);
        // glibc leaves room behind sll_addr for addresses longer than its
        // eight bytes (InfiniBand has 20); sll_halen is the real length.
        const auto* start = reinterpret_cast<const uint8_t*>(addr) +
                            offsetof(sockaddr_ll, sll_addr);
        result.links.push_back(Link{
            .name = entry->ifa_name != nullptr ? entry->ifa_name : "",
            .flags = entry->ifa_flags,
            .type = ll->sll_hatype,
            .hardware_address = BytesAt(start, ll->sll_halen),
        });
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        // The bytes stay in network order, so the first one is the first number of the dotted
        // form.
        result.addresses.push_back(
            {AF_INET, BytesAt(&in->sin_addr, sizeof in->sin_addr)});
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        result.addresses.push_back(
            {AF_INET6, BytesAt(&in6->sin6_addr, sizeof in6->sin6_addr)});
        break;
      }
      default:
        break;
    }
  }
  return result;
}

InterfaceListing ListInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return std::unexpected(utils::PosixError("getifaddrs", errno));
  }
  // The handle owns the list from here; the conversion copies what it needs before the list is
  // released.
  utils::CHandle<ifaddrs, ::freeifaddrs> list(raw);
  return ConvertInterfaces(list.get());
}

std::expected<std::string, utils::ErrorValue> HardwareAddressOf(
    const InterfaceListing& listing) {
  // Returns the listing's error early, so the access below happens only when there is a value.
  TARN_RETURN_IF_ERROR(listing);
  return ChooseHardwareAddress(listing->links);
}

std::expected<std::string, utils::ErrorValue> InternalAddressOf(
    const InterfaceListing& listing) {
  TARN_RETURN_IF_ERROR(listing);
  return ChooseInternalAddress(listing->addresses);
}

std::string ChooseHardwareAddress(const std::vector<Link>& links) {
  for (const Link& link : links) {
    if ((link.flags & IFF_UP) != 0 && HasHardwareAddress(link)) {
      return Hex(link.hardware_address);
    }
  }
  return "";
}

// Unlike ChooseHardwareAddress, this does not ask for the link to be up. An address shared by
// several links is kept once, at its first position: links with A, B, A give A, B.
std::vector<std::string> AllHardwareAddresses(const std::vector<Link>& links) {
  std::vector<std::string> addresses;
  for (const Link& link : links) {
    if (!HasHardwareAddress(link)) continue;
    std::string text = Hex(link.hardware_address);
    if (std::find(addresses.begin(), addresses.end(), text) ==
        addresses.end()) {
      addresses.push_back(std::move(text));
    }
  }
  return addresses;
}

std::string ChooseInternalAddress(const std::vector<InterfaceAddress>& list) {
  for (const InterfaceAddress& address : list) {
    const uint8_t* v4 = Ipv4Form(address);
    if (v4 == nullptr || v4[0] == 127) continue;
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." +
           std::to_string(v4[2]) + "." + std::to_string(v4[3]);
  }
  // Empty text, not an error, says that no address qualified.
  return "";
}

}  // namespace tarn
