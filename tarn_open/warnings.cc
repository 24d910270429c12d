// The warnings on an opened machine code, and the tables behind them.

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "tarn_open/elements.h"
#include "tarn_open/open_code.h"
#include "utils/base/strings.h"

namespace tarn {
namespace {

using detail::ParseDottedDecimal;
using detail::ParseHardwareAddress;

constexpr std::array<bool, 256> kHexDigits = [] {
  std::array<bool, 256> hex{};
  for (int c = 0; c < 256; ++c)
    hex[c] = utils::HexValue(static_cast<char>(c)) >= 0;
  return hex;
}();

// The size is tested first, which keeps the fixed indexes up to 23 in bounds for short or empty
// input.
bool IsUuidForm(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' ||
      s[23] != '-') {
    return false;
  }
  // Every place but the four dashes' holds a digit: one table look each.
  bool hex = true;
  for (size_t i = 0; i < s.size(); ++i) {
    // The dash places are let through because their characters were checked above. The cast keeps
    // a byte such as 0xe2 from becoming a negative index where char is signed.
    hex &= kHexDigits[static_cast<uint8_t>(s[i])] || i == 8 || i == 13 ||
           i == 18 || i == 23;
  }
  return hex;
}

// Product UUIDs that firmware ships on many machines alike.
constexpr std::string_view kPlaceholderUuids[] = {
    "00000000000000000000000000000000",
    "ffffffffffffffffffffffffffffffff",
    // The AMI firmware default, and the same bytes in the other order.
    "03000200040005000006000700080009",
    "00020003000400050006000700080009",
    "123456781234567890abcddeefaabbcc",
    // Dell's form for a board whose service tag was never set.
    "4c4c454400002010802080c04f202020",
};

// `uuid` in UUID form.
bool IsPlaceholderUuid(std::string_view uuid) {
  // A UUID has 36 characters, so without its four dashes exactly 32 are left to fill the array.
  // The write below has no bounds check: callers must have passed the string through IsUuidForm
  // first.
  std::array<char, 32> digits{};
  size_t n = 0;
  for (char c : uuid) {
    if (c == '-') continue;
    // The table is in lower case, so the digits are folded to match it.
    digits[n++] = utils::AsciiLower(c);
  }
  std::string_view lower(digits.data(), n);
  return std::find(std::begin(kPlaceholderUuids), std::end(kPlaceholderUuids),
                   lower) != std::end(kPlaceholderUuids);
}

// Expands to two initializers, the name and its warning text, joined from literals at compile time
// so that the text lasts as long as the program.
#define TARN_VIRTUAL(name) \
  name, "the hardware address is in the range of " name " virtual machines"
constexpr HypervisorRange kHypervisorRanges[] = {
    {{0x00, 0x05, 0x69}, TARN_VIRTUAL("VMware")},
    {{0x00, 0x0c, 0x29}, TARN_VIRTUAL("VMware")},
    {{0x00, 0x1c, 0x14}, TARN_VIRTUAL("VMware")},
    {{0x00, 0x50, 0x56}, TARN_VIRTUAL("VMware")},
    {{0x08, 0x00, 0x27}, TARN_VIRTUAL("VirtualBox")},
    {{0x00, 0x15, 0x5d}, TARN_VIRTUAL("Hyper-V")},
    {{0x00, 0x16, 0x3e}, TARN_VIRTUAL("Xen")},
    {{0x00, 0x1c, 0x42}, TARN_VIRTUAL("Parallels")},
    {{0x52, 0x54, 0x00}, TARN_VIRTUAL("QEMU/KVM")},
    {{0x00, 0x03, 0xff}, TARN_VIRTUAL("Virtual PC")},
};
#undef TARN_VIRTUAL

// Each value is an index into kWarningKinds, so the two must keep the same order: kProductNotUuid
// is 2 and picks the third entry, "product-not-uuid". A new kind needs its entry at the same
// place.
enum Kind : size_t {
  kProductUnreadable,
  kProductPlaceholder,
  kProductNotUuid,
  kNoHardwareAddress,
  kHardwareAddressLocal,
  kHardwareAddressVirtual,
  kNoInternalAddress,
  kInternalAddressLinkLocal,
  kNoExternalAddress,
  kExternalNotAddress,
  kCodeMayBeCut,
};

constexpr Warning kWarningKinds[] = {
    {"product-unreadable",
     "the product identifier is \"error\": the product UUID could not be "
     "read, for lack of rights or because the host has no DMI table (as in "
     "many virtual machines and containers)"},
    {"product-placeholder",
     "the product UUID is a placeholder that many machines share, so it "
     "does not tell this machine apart"},
    {"product-not-uuid",
     "the product identifier is not a UUID (8-4-4-4-12 hexadecimal digits)"},
    {"no-hardware-address",
     "no hardware address: no interface was up, not loopback and with a "
     "hardware address"},
    {"hardware-address-local",
     "the hardware address is locally administered (random, or assigned by "
     "software as for virtual interfaces), so it may change"},
    {"hardware-address-virtual",
     "the hardware address is in the range of a well-known hypervisor's "
     "virtual machines"},
    {"no-internal-address",
     "no internal address: the host had no IPv4 address besides loopback"},
    {"internal-address-link-local",
     "the internal address is link-local (169.254.0.0/16): the host had no "
     "assigned IPv4 address"},
    {"no-external-address",
     "no external address: the host was offline or the address service did "
     "not answer"},
    {"external-not-address",
     "the external element is not a bare IPv4 or IPv6 address: an error "
     "page or a proxy's answer may have been sealed in"},
    {"code-may-be-cut",
     "the code lacked its \"=\" padding, which the tool always prints: its "
     "end may have been cut off, and the external element with it"},
};

bool IsIpv6(std::string_view s) {
  // The longest text form, an IPv4 tail included, has 45 characters.
  char buffer[46];
  // inet_pton needs a terminated string, which a view does not promise, hence the copy; 45
  // characters and the terminator just fill the buffer. An inner NUL is refused because inet_pton
  // would stop there and accept "::1" with anything after it.
  if (s.size() >= sizeof buffer || s.find('\0') != std::string_view::npos) {
    return false;
  }
  std::memcpy(buffer, s.data(), s.size());
  buffer[s.size()] = '\0';
  in6_addr address{};
  return ::inet_pton(AF_INET6, buffer, &address) == 1;
}

bool IsBareAddress(std::string_view s) {
  // The pair is tested first, since "\r\n" also ends in "\n" and the other branch would leave the
  // "\r" behind.
  if (s.ends_with("\r\n")) {
    s.remove_suffix(2);
  } else if (s.ends_with('\n')) {
    s.remove_suffix(1);
  }
  return ParseDottedDecimal(s).has_value() || IsIpv6(s);
}

}  // namespace

std::vector<Warning> CheckWarnings(const MachineCode& code) {
  std::vector<Warning> warnings;
  auto warn = [&](Kind kind) { warnings.push_back(kWarningKinds[kind]); };

  std::string_view product = code.product_id();
  // "error" has to be tested before the UUID form, or it would be reported as kProductNotUuid. The
  // chain gives at most one product warning.
  if (product == "error") {
    warn(kProductUnreadable);
  } else if (!IsUuidForm(product)) {
    warn(kProductNotUuid);
  } else if (IsPlaceholderUuid(product)) {
    warn(kProductPlaceholder);
  }

  if (code.hardware_address().empty()) {
    warn(kNoHardwareAddress);
  } else if (auto mac = ParseHardwareAddress(code.hardware_address());
             mac && mac->size == 6) {
    // Bit 0x02 of the first byte marks a locally administered address. The two checks are
    // independent: 52:54:00:12:34:56 has that bit set in 0x52 and also matches the QEMU/KVM range,
    // so it gets both warnings.
    if (mac->bytes[0] & 0x02) warn(kHardwareAddressLocal);
    for (const HypervisorRange& range : kHypervisorRanges) {
      if (std::equal(range.prefix.begin(), range.prefix.end(),
                     mac->bytes.begin())) {
        // The id comes from the shared table but the text from the range, so that the warning
        // names the hypervisor.
        warnings.push_back(
            Warning{kWarningKinds[kHardwareAddressVirtual].id, range.warning});
        break;
      }
    }
  }

  if (code.internal_address().empty()) {
    warn(kNoInternalAddress);
  } else if (auto ip = ParseDottedDecimal(code.internal_address());
             ip && (*ip)[0] == 169 && (*ip)[1] == 254) {
    // An internal address that does not parse as dotted decimal gets no warning here.
    warn(kInternalAddressLinkLocal);
  }

  if (code.external_address().empty()) {
    warn(kNoExternalAddress);
  } else if (!IsBareAddress(code.external_address())) {
    warn(kExternalNotAddress);
  }
  return warnings;
}

std::span<const Warning> WarningKinds() { return kWarningKinds; }

bool IsPlaceholderProductId(std::string_view product_id) {
  return IsUuidForm(product_id) && IsPlaceholderUuid(product_id);
}

std::span<const std::string_view> PlaceholderUuids() {
  return kPlaceholderUuids;
}

std::span<const HypervisorRange> HypervisorRanges() {
  return kHypervisorRanges;
}

namespace detail {

// CheckWarnings does not raise this kind, so a caller that knows the padding was missing adds it
// from here.
Warning CodeMayBeCutWarning() { return kWarningKinds[kCodeMayBeCut]; }

}  // namespace detail

}  // namespace tarn
