// The host identifiers as the tool finds them on a host made for the case:
// the links and addresses of a fresh network namespace, and the product UUID
// file of a private /sys/class. Nothing answers on the external service's
// port there, so the external element is always empty.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/sandbox.h"

namespace tarn::testing {
namespace {

const std::string kUuid = "4c4c4544-0042-3510-8053-b7c04f4e3232";
constexpr char kNoMachineCode[] = "没有正确的机器码，请与相关技术人员联系\n";
constexpr char kStopPrefix[] = "panic: Poor soul, here is what you got: ";

// The plain machine code behind a normal report; nullopt when the report is
// not one or does not open.
std::optional<std::string> MachineCodeOf(const Outcome& run) {
  auto printed = CodeOf(run.out);
  if (!printed) return std::nullopt;
  return Open(*printed);
}

// A veth pair whose fixed indexes make the system's order (by index) differ
// from the order of names, of hardware addresses and of creation (the peer
// is made first).
constexpr char kPair[] =
    "ip link add z0 index 10 address 02:00:00:00:00:0a type veth"
    " peer name a0 index 11 address 02:00:00:00:00:01\n";
constexpr char kZ0[] = "02:00:00:00:00:0a";
constexpr char kA0[] = "02:00:00:00:00:01";

TEST(HostIdentifiersTest, HardwareAndInternalAddress) {
  struct Case {
    const char* what;
    std::string setup;
    std::string hardware;
    std::string internal;
  };
  const std::string pair = kPair;
  const std::vector<Case> cases = {
      {"first up interface in the system's order",
       pair + "ip link set a0 up; ip link set z0 up", kZ0, ""},
      {"a down interface is skipped, its address still counts",
       pair + "ip link set a0 up; ip addr add 10.77.0.2/24 dev z0", kA0,
       "10.77.0.2"},
      {"up without carrier counts", pair + "ip link set z0 up", kZ0, ""},
      {"first IPv4 address in the system's order",
       pair +
           "ip addr add 10.77.0.2/24 dev a0; ip addr add 10.77.1.3/24 dev z0",
       "", "10.77.1.3"},
      {"IPv6 only",
       pair + "ip link set z0 up; ip -6 addr add fd00:77::2/64 dev z0 nodad",
       kZ0, ""},
      {"IPv4-mapped IPv6 address, mapped loopback passed over",
       pair + "ip -6 addr add fd00:77::2/64 dev z0 nodad;"
              " ip -6 addr add ::ffff:127.0.0.9/128 dev z0 nodad;"
              " ip -6 addr add ::ffff:10.77.0.5/128 dev a0 nodad",
       "", "10.77.0.5"},
      {"loopback only", "", "", ""},
      {"loopback only, with an address outside 127/8",
       "ip addr add 10.77.0.9/32 dev lo", "", "10.77.0.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host host;
    host.setup = c.setup;
    Outcome run = RunTool(host);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(MachineCodeOf(run),
              kUuid + "^" + c.hardware + "^" + c.internal + "^")
        << run.out << run.setup_log;
  }
}

TEST(HostIdentifiersTest, ProductIdentifier) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    mode_t mode;
    bool unprivileged;
    std::string identifier;
  };
  const std::vector<Case> cases = {
      {"plain UUID", kUuid + "\n", 0444, false, kUuid},
      {"surrounding white space", "  ab cd \r\n", 0444, false, "abcd"},
      {"inner spaces and line breaks go, a tab and case stay",
       " AB cd\r\nef\tgh\n", 0444, false, "ABcdef\tgh"},
      {"Unicode white space at the edges", "\u00a0\u3000" + kUuid + "\u2028\n",
       0444, false, kUuid},
      {"unreadable without privileges", kUuid + "\n", 0400, true, "error"},
      {"no DMI folder", std::nullopt, 0444, false, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host host;
    host.setup =
        "ip link add v0 address 02:11:22:33:44:55 type veth peer name v1"
        " address 02:11:22:33:44:66; ip link set v0 up;"
        " ip addr add 10.77.0.2/24 dev v0";
    host.product_uuid = c.file;
    host.product_uuid_mode = c.mode;
    host.unprivileged = c.unprivileged;
    Outcome run = RunTool(host);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(MachineCodeOf(run),
              c.identifier + "^02:11:22:33:44:55^10.77.0.2^")
        << run.out << run.setup_log;
  }
}

TEST(HostIdentifiersTest, BlankProductIdentifierMeansNoMachineCode) {
  for (const std::string file : {" \r\n\t \n", "\u3000\u00a0\n", ""}) {
    SCOPED_TRACE(::testing::PrintToString(file));
    Host host;
    host.product_uuid = file;
    host.setup = "ip addr add 10.77.0.9/32 dev lo";
    Outcome run = RunTool(host);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kNoMachineCode);
    // A request, which nothing here answers, would have left a record.
    EXPECT_EQ(run.err, "");
  }
}

TEST(HostIdentifiersTest, InterfacesThatCannotBeListedStopTheProcess) {
  // The hardware address comes first: even without a product identifier
  // the stop is what the operator sees.
  for (const std::string& file : {kUuid + "\n", std::string("\n")}) {
    SCOPED_TRACE(::testing::PrintToString(file));
    Host host;
    host.product_uuid = file;
    host.wrapper = {std::string(TARN_HELPERS_DIR) + "/deny_netlink"};
    Outcome run = RunTool(host);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(kStopPrefix)) << run.err;
    EXPECT_NE(run.err.find("getifaddrs"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

}  // namespace
}  // namespace tarn::testing
