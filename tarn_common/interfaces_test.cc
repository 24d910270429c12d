/*
 * Checks how a getifaddrs list becomes plain values and how hardware and internal addresses are
 * then chosen from them. Cases are written as Entry values, which FakeIfaddrs lays out as a linked
 * list, so that ConvertInterfaces walks the same structures the system would hand over. The
 * choosing functions get the converted result rather than hand-made values, so each table case
 * covers conversion and choice together. The running host is not asked for its interfaces, and
 * results do not depend on the machine.
 */
#include "tarn_common/interfaces.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarn {
namespace {

// Both bits are set here; the case "up without running counts" passes IFF_UP alone to show that
// IFF_RUNNING is not required.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
constexpr unsigned kDown = 0;
constexpr unsigned kLoopback = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;
// The link type given to IPv6 GRE tunnels in the cases, whose hardware address is the tunnel's
// 16-byte endpoint address.
constexpr uint16_t kIp6Gre = 823;

// One getifaddrs entry as a case reads it. `family` 0 stands for an entry
// without an address.
struct Entry {
  std::string name;
  unsigned flags = kUp;
  // Decides which sockaddr the fake list builds, and with it how `bytes` is read.
  int family = AF_PACKET;
  std::vector<uint8_t> bytes;  // hardware address, or IP address
  uint16_t hatype = ARPHRD_ETHER;
};

Entry Packet(std::string name, unsigned flags, std::vector<uint8_t> hw,
             uint16_t hatype = ARPHRD_ETHER) {
  return {std::move(name), flags, AF_PACKET, std::move(hw), hatype};
}
// `ip` must hold at least four bytes, since FakeIfaddrs copies that many without looking at the
// vector's size; Inet6 needs sixteen in the same way.
Entry Inet(std::string name, unsigned flags, std::vector<uint8_t> ip) {
  return {std::move(name), flags, AF_INET, std::move(ip)};
}
Entry Inet6(std::string name, unsigned flags, std::vector<uint8_t> ip) {
  return {std::move(name), flags, AF_INET6, std::move(ip)};
}
// Builds ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the IPv4 address. Mapped(10, 2, 3,
// 4) ends in ff ff 0a 02 03 04.
std::vector<uint8_t> Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
const std::vector<uint8_t> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 1};
// fe80::1. It serves both as an IP address and as the endpoint that IPv6 tunnel links report in
// place of a hardware address.
const std::vector<uint8_t> kLinkLocal6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                          0,    0,    0, 0, 0, 0, 0, 1};

// A getifaddrs list laid out as glibc lays it out, owning what it points to.
class FakeIfaddrs {
 public:
  explicit FakeIfaddrs(const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
      // Every node has its own allocation because ifa_name, ifa_addr and ifa_next point into
      // nodes; those pointers must stay valid when nodes_ grows and moves its elements.
      auto node = std::make_unique<Node>();
      node->name = entry.name;
      // The pointer is taken from the node's own copy of the name, which lives as long as the list
      // does; the caller's entries may be gone sooner.
      node->ifa.ifa_name = node->name.data();
      node->ifa.ifa_flags = entry.flags;
      // Addressing the storage as plain bytes lets the link case write beyond sll_addr while
      // staying inside the larger sockaddr_storage.
      auto* storage = reinterpret_cast<unsigned char*>(&node->storage);
      switch (entry.family) {
        case AF_PACKET: {
          // Like glibc: sll_addr may run past its declared eight bytes.
          auto* ll = reinterpret_cast<sockaddr_ll*>(storage);
          ll->sll_family = AF_PACKET;
          ll->sll_hatype = entry.hatype;
          // The length travels separately from the bytes, so an empty address is an entry with
          // sll_halen 0, not one without a sockaddr.
          ll->sll_halen = static_cast<unsigned char>(entry.bytes.size());
          // sll_addr begins at offset 12, so a 20-byte InfiniBand address ends at offset 32, well
          // within the 128 bytes of sockaddr_storage.
          std::copy(entry.bytes.begin(), entry.bytes.end(),
                    storage + offsetof(sockaddr_ll, sll_addr));
          break;
        }
        case AF_INET: {
          auto* in = reinterpret_cast<sockaddr_in*>(storage);
          in->sin_family = AF_INET;
          std::memcpy(&in->sin_addr, entry.bytes.data(), 4);
          break;
        }
        case AF_INET6: {
          auto* in6 = reinterpret_cast<sockaddr_in6*>(storage);
          in6->sin6_family = AF_INET6;
          std::memcpy(&in6->sin6_addr, entry.bytes.data(), 16);
          break;
        }
        default:
          // Family 0 ends up here and leaves ifa_addr null, which is how getifaddrs reports an
          // interface that has no address.
          storage = nullptr;
          break;
      }
      node->ifa.ifa_addr = reinterpret_cast<sockaddr*>(storage);
      // Linking comes before the push, while back() is still the previous node and `node` has not
      // been moved from. The last node keeps the null ifa_next it was initialised with, which ends
      // the list.
      if (!nodes_.empty()) nodes_.back()->ifa.ifa_next = &node->ifa;
      nodes_.push_back(std::move(node));
    }
  }

  // The pointer is good only while this object lives. Without entries it is null, which
  // ConvertInterfaces accepts as an empty list.
  const ifaddrs* head() const {
    return nodes_.empty() ? nullptr : &nodes_.front()->ifa;
  }

 private:
  struct Node {
    ifaddrs ifa{};
    std::string name;
    sockaddr_storage storage{};
  };
  std::vector<std::unique_ptr<Node>> nodes_;
};

// The fake list is destroyed on return, so the result must consist of copies; anything still
// pointing into the list would dangle.
Interfaces Convert(const std::vector<Entry>& entries) {
  FakeIfaddrs list(entries);
  return ConvertInterfaces(list.head());
}

TEST(ConvertInterfacesTest, KeepsOrderFamiliesAndRealAddressLengths) {
  std::vector<uint8_t> infiniband(20);
  for (size_t i = 0; i < infiniband.size(); ++i) {
    // Gives a0 to b3, all different, so a cut at the eight declared bytes of sll_addr or a shifted
    // copy would show.
    infiniband[i] = static_cast<uint8_t>(0xa0 + i);
  }
  // Links and addresses are interleaved on purpose: each kind goes to its own vector, and the
  // order within each must match the order here.
  Interfaces got = Convert({
      Packet("lo", kLoopback, {0, 0, 0, 0, 0, 0}, ARPHRD_LOOPBACK),
      Packet("ib0", kUp, infiniband, ARPHRD_INFINIBAND),
      {"tun0", kUp, 0, {}},  // a link without any address
      Inet("lo", kLoopback, {127, 0, 0, 1}),
      Packet("gre1", kDown, {10, 0, 0, 1}, ARPHRD_IPGRE),
      Inet6("ib0", kDown, kLinkLocal6),
      Inet("ib0", kUp, {10, 1, 2, 3}),
  });
  // Three of the four non-IP entries arrive, tun0 being dropped for its missing address. The
  // all-zero address of lo is kept, because rejecting it is the task of the choosing functions,
  // not of the conversion.
  EXPECT_EQ(got.links,
            (std::vector<Link>{
                {"lo", kLoopback, ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0}},
                {"ib0", kUp, ARPHRD_INFINIBAND, infiniband},
                {"gre1", kDown, ARPHRD_IPGRE, {10, 0, 0, 1}},
            }));
  // Neither the interface name nor its flags survive for an IP address, which is why gre1, ib0 and
  // lo cannot be told apart by state later on.
  EXPECT_EQ(got.addresses, (std::vector<InterfaceAddress>{
                               {AF_INET, {127, 0, 0, 1}},
                               {AF_INET6, kLinkLocal6},
                               {AF_INET, {10, 1, 2, 3}},
                           }));
}

TEST(ConvertInterfacesTest, EmptyList) {
  Interfaces got = ConvertInterfaces(nullptr);
  EXPECT_TRUE(got.links.empty());
  EXPECT_TRUE(got.addresses.empty());
}

// Shared by the hardware and internal address tables; an empty `want` means that no entry
// qualifies.
struct Case {
  std::string name;
  std::vector<Entry> entries;
  std::string want;
};

// Cases that skip a link mostly put a good one behind it, so the expected text proves that the
// search went on instead of giving up.
TEST(ChooseHardwareAddressTest, Table) {
  const std::vector<uint8_t> a = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::vector<uint8_t> b = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  const std::string a_text = "02:11:22:33:44:55";
  const std::string b_text = "02:aa:bb:cc:dd:ee";
  std::vector<uint8_t> infiniband(20);
  for (size_t i = 0; i < infiniband.size(); ++i) {
    // The largest value is 19 * 13 = 247, which fits in a byte. The first byte is 0 and the second
    // 0x0d, so the case also shows that a single zero byte does not disqualify an address and that
    // small bytes are padded to two digits.
    infiniband[i] = static_cast<uint8_t>(i * 13);
  }
  // The tunnel cases use links that are up and have non-zero addresses, so only the link type can
  // rule them out. The four-byte IEEE 1394 address then shows that length is not the criterion.
  const std::vector<Case> cases = {
      {"first qualifying in system order",
       {Packet("lo", kLoopback, {0, 0, 0, 0, 0, 0}, ARPHRD_LOOPBACK),
        Packet("eth1", kUp, b), Packet("eth0", kUp, a)},
       b_text},
      {"down is skipped",
       {Packet("eth0", kDown, a), Packet("eth1", kUp, b)},
       b_text},
      {"up without running counts",
       {Packet("eth0", IFF_UP, a), Packet("eth1", kUp, b)},
       a_text},
      {"loopback flag skips even a real address",
       {Packet("lo", kLoopback, a), Packet("eth1", kUp, b)},
       b_text},
      {"all-zero address is skipped",
       {Packet("veth0", kUp, {0, 0, 0, 0, 0, 0}), Packet("eth1", kUp, b)},
       b_text},
      {"empty address is skipped",
       {Packet("tun0", kUp, {}, ARPHRD_NONE), Packet("eth1", kUp, b)},
       b_text},
      {"entry without address is skipped",
       {{"tun0", kUp, 0, {}}, Packet("eth1", kUp, b)},
       b_text},
      {"IP addresses are not hardware addresses",
       {Inet("eth0", kUp, {10, 0, 0, 2}), Packet("eth1", kUp, b)},
       b_text},
      {"IPIP endpoint is skipped",
       {Packet("tunl1", kUp, {192, 0, 2, 1}, ARPHRD_TUNNEL),
        Packet("eth1", kUp, b)},
       b_text},
      {"SIT endpoint is skipped",
       {Packet("sit1", kUp, {192, 0, 2, 1}, ARPHRD_SIT),
        Packet("eth1", kUp, b)},
       b_text},
      {"GRE endpoint is skipped",
       {Packet("gre1", kUp, {192, 0, 2, 1}, ARPHRD_IPGRE),
        Packet("eth1", kUp, b)},
       b_text},
      {"IPv6 tunnel endpoint is skipped",
       {Packet("ip6tnl1", kUp, kLinkLocal6, ARPHRD_TUNNEL6),
        Packet("eth1", kUp, b)},
       b_text},
      {"IPv6 GRE endpoint is skipped",
       {Packet("ip6gre1", kUp, kLinkLocal6, kIp6Gre), Packet("eth1", kUp, b)},
       b_text},
      {"other link types with short addresses count",
       {Packet("fw0", kUp, {0x0a, 0x0b, 0x0c, 0x0d}, ARPHRD_IEEE1394)},
       "0a:0b:0c:0d"},
      {"long address is written whole",
       {Packet("ib0", kUp, infiniband, ARPHRD_INFINIBAND)},
       "00:0d:1a:27:34:41:4e:5b:68:75:82:8f:9c:a9:b6:c3:d0:dd:ea:f7"},
      {"one-byte address", {Packet("arc0", kUp, {0x7f}, ARPHRD_ARCNET)}, "7f"},
      {"only loopback",
       {Packet("lo", kLoopback, {0, 0, 0, 0, 0, 0}, ARPHRD_LOOPBACK)},
       ""},
      {"nothing qualifies",
       {Packet("eth0", kDown, a), Packet("veth0", kUp, {0, 0, 0, 0, 0, 0})},
       ""},
      {"no interfaces", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseHardwareAddress(Convert(c.entries).links), c.want);
  }
}

TEST(ChooseInternalAddressTest, Table) {
  const std::vector<Case> cases = {
      {"first non-loopback in system order",
       {Inet("lo", kLoopback, {127, 0, 0, 1}),
        Inet("eth1", kUp, {192, 168, 1, 5}), Inet("eth0", kUp, {10, 0, 0, 1})},
       "192.168.1.5"},
      {"all of 127/8 is loopback",
       {Inet("lo", kLoopback, {127, 5, 6, 7}),
        Inet("eth0", kUp, {10, 0, 0, 1})},
       "10.0.0.1"},
      {"interface state is not looked at",
       {Inet("eth0", kDown, {10, 0, 0, 1})},
       "10.0.0.1"},
      {"loopback flag is not looked at, only the address",
       {Inet("lo", kLoopback, {10, 9, 8, 7})},
       "10.9.8.7"},
      {"no leading zeros",
       {Inet("eth0", kUp, {10, 0, 100, 255})},
       "10.0.100.255"},
      {"link entries are passed over",
       {Packet("eth0", kUp, {10, 0, 0, 9}, ARPHRD_IPGRE),
        Inet("eth0", kUp, {172, 16, 0, 1})},
       "172.16.0.1"},
      {"IPv6 loopback and others are passed over",
       {Inet6("lo", kLoopback, kLoopback6), Inet6("eth0", kUp, kLinkLocal6),
        Inet("eth0", kUp, {10, 1, 2, 3})},
       "10.1.2.3"},
      {"IPv4-mapped address",
       {Inet6("eth0", kUp, Mapped(10, 2, 3, 4))},
       "10.2.3.4"},
      {"IPv4-mapped loopback is loopback",
       {Inet6("eth0", kUp, Mapped(127, 0, 0, 1)),
        Inet("eth0", kUp, {10, 0, 0, 1})},
       "10.0.0.1"},
      {"IPv4-compatible form is not mapped",
       {Inet6("eth0", kUp, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 2, 3, 4})},
       ""},
      {"IPv6 only", {Inet6("eth0", kUp, kLinkLocal6)}, ""},
      {"loopback only",
       {Inet("lo", kLoopback, {127, 0, 0, 1}),
        Inet6("lo", kLoopback, kLoopback6)},
       ""},
      {"no addresses", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseInternalAddress(Convert(c.entries).addresses), c.want);
  }
}

TEST(AllHardwareAddressesTest, Table) {
  const std::vector<uint8_t> a = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::vector<uint8_t> b = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  const std::string a_text = "02:11:22:33:44:55";
  const std::string b_text = "02:aa:bb:cc:dd:ee";
  // Unlike Case, it expects a list, and comparing vectors checks order and repetition as well as
  // content.
  struct AllCase {
    std::string name;
    std::vector<Entry> entries;
    std::vector<std::string> want;
  };
  const std::vector<AllCase> cases = {
      {"every qualifying link in system order",
       {Packet("eth1", kUp, b), Packet("eth0", kUp, a)},
       {b_text, a_text}},
      {"a link that is down counts",
       {Packet("eth0", kDown, a), Packet("eth1", kUp, b)},
       {a_text, b_text}},
      {"loopback is left out even with a real address",
       {Packet("lo", kLoopback, a), Packet("eth1", kDown, b)},
       {b_text}},
      {"all-zero and empty addresses are left out",
       {Packet("veth0", kUp, {0, 0, 0, 0, 0, 0}),
        Packet("tun0", kDown, {}, ARPHRD_NONE), Packet("eth1", kUp, b)},
       {b_text}},
      {"tunnel endpoints are left out, up or down",
       {Packet("gre1", kDown, {192, 0, 2, 1}, ARPHRD_IPGRE),
        Packet("ip6gre1", kUp, kLinkLocal6, kIp6Gre),
        Packet("sit1", kUp, {192, 0, 2, 1}, ARPHRD_SIT),
        Packet("eth0", kDown, a)},
       {a_text}},
      {"IP addresses are not hardware addresses",
       {Inet("eth0", kUp, {10, 0, 0, 2}), Packet("eth1", kDown, b)},
       {b_text}},
      {"an address shared by two links is listed once",
       {Packet("eth0", kUp, a), Packet("bond0", kUp, a),
        Packet("eth1", kUp, b)},
       {a_text, b_text}},
      {"short and long link types keep their form",
       {Packet("fw0", kDown, {0x0a, 0x0b, 0x0c, 0x0d}, ARPHRD_IEEE1394),
        Packet("arc0", kUp, {0x7f}, ARPHRD_ARCNET)},
       {"0a:0b:0c:0d", "7f"}},
      {"nothing qualifies",
       {Packet("lo", kLoopback, {0, 0, 0, 0, 0, 0}, ARPHRD_LOOPBACK)},
       {}},
      {"no interfaces", {}, {}},
  };
  for (const AllCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions get the same converted links, so the comparison of their results below is
    // about their rules only.
    const std::vector<Link> links = Convert(c.entries).links;
    const std::vector<std::string> got = AllHardwareAddresses(links);
    EXPECT_EQ(got, c.want);
    // The address the sending tool picks is always among them.
    const std::string chosen = ChooseHardwareAddress(links);
    // The choice can be empty while the list is not: with a loopback link and eth1 down, the list
    // holds eth1's address but ChooseHardwareAddress wants a link that is up.
    if (!chosen.empty()) {
      EXPECT_NE(std::find(got.begin(), got.end(), chosen), got.end());
    }
  }
}

}  // namespace
}  // namespace tarn
