#include "tarn_open/open_code.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tarn_common/base64.h"
#include "tarn_common/tarn_aes.h"
#include "tarn_open/cfb_opener.h"

// No error log here: this file is also built for fuzzing by a compiler that
// lacks <source_location>.

namespace tarn {
namespace {

constexpr bool IsUrlAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_';
}

constexpr std::array<bool, 256> MakeUrlTable() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = IsUrlAlphabet(static_cast<char>(c));
  return table;
}
constexpr std::array<bool, 256> kUrlTable = MakeUrlTable();

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool IsLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool IsHex(char c) { return IsLowerHex(c) || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Quotes that a mail program or word processor may put around a code.
constexpr std::string_view kQuotes[] = {
    "\"", "'", "`", "\u201c", "\u201d", "\u2018", "\u2019", "\u00ab", "\u00bb",
};

// Whether `c` may begin or end one of kQuotes.
bool MayBeQuote(char c) {
  return c == '"' || c == '\'' || c == '`' || c == '\xe2' || c == '\xc2' ||
         c == '\x9c' || c == '\x9d' || c == '\x98' || c == '\x99' ||
         c == '\xab' || c == '\xbb';
}

// `s` without surrounding white space and quotes, as many as there are.
std::string_view StripWrapping(std::string_view s) {
  for (;;) {
    s = TrimSpace(s);
    if (s.empty() || (!MayBeQuote(s.front()) && !MayBeQuote(s.back()))) {
      return s;
    }
    bool stripped = false;
    for (std::string_view quote : kQuotes) {
      if (s.starts_with(quote)) {
        s.remove_prefix(quote.size());
        stripped = true;
      }
      if (s.ends_with(quote)) {
        s.remove_suffix(quote.size());
        stripped = true;
      }
    }
    if (!stripped) return s;
  }
}

// How a byte is named in a reason: printable ASCII in quotes, else in hex.
std::string DescribeByte(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x21 && b <= 0x7e) return std::string("\"") + c + "\"";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = "0x";
  name += kDigits[b >> 4];
  name += kDigits[b & 15];
  return name;
}

utils::ErrorValue NotBase64(std::string what) {
  return utils::ErrorValue{"not base64: " + std::move(what)};
}

// Dotted decimal without leading zeros, each number 0 to 255.
std::optional<std::array<uint8_t, 4>> ParseDottedDecimal(std::string_view s) {
  std::array<uint8_t, 4> octets{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t digits = 0;
    unsigned value = 0;
    while (digits < s.size() && digits < 4 && s[digits] >= '0' &&
           s[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    if (digits > 1 && s.front() == '0') return std::nullopt;
    octets[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
    s.remove_prefix(digits);
  }
  if (!s.empty()) return std::nullopt;
  return octets;
}

// Linux caps a link-layer address at 32 bytes.
constexpr size_t kMaxHardwareBytes = 32;

struct HardwareAddress {
  std::array<uint8_t, kMaxHardwareBytes> bytes{};
  size_t size = 0;
};

// Lowercase hex pairs joined by ":"; nullopt for any other text.
std::optional<HardwareAddress> ParseHardwareAddress(std::string_view s) {
  HardwareAddress address;
  if ((s.size() + 1) % 3 != 0 || s.size() > kMaxHardwareBytes * 3 - 1) {
    return std::nullopt;
  }
  for (size_t i = 0; i < s.size(); i += 3) {
    if (!IsLowerHex(s[i]) || !IsLowerHex(s[i + 1])) return std::nullopt;
    if (i + 2 < s.size() && s[i + 2] != ':') return std::nullopt;
    address.bytes[address.size++] =
        static_cast<uint8_t>(HexValue(s[i]) << 4 | HexValue(s[i + 1]));
  }
  return address;
}

// The first reason `code` is not well-formed; nullptr when it is.
const char* FormProblem(const MachineCode& code) {
  std::string_view product = code.product_id();
  if (product.empty()) return "the product identifier is empty";
  for (char c : product) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == ' ' || b == 0x7f) {
      return "the product identifier holds a control character, a space or "
             "DEL";
    }
  }
  if (!code.hardware_address().empty() &&
      !ParseHardwareAddress(code.hardware_address())) {
    return "the hardware address is not lowercase hexadecimal pairs joined by "
           "\":\"";
  }
  if (!code.internal_address().empty() &&
      !ParseDottedDecimal(code.internal_address())) {
    return "the internal address is not a dotted-decimal IPv4 address";
  }
  return nullptr;
}

constexpr char kFewerThanThreeCarets[] =
    "the opened text holds fewer than three \"^\"";

bool IsUuidForm(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

// Product UUIDs that firmware ships on many machines alike, as 32 lowercase
// hex digits.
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
  std::array<char, 32> digits{};
  size_t n = 0;
  for (char c : uuid) {
    if (c == '-') continue;
    digits[n++] = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  std::string_view lower(digits.data(), n);
  return std::find(std::begin(kPlaceholderUuids), std::end(kPlaceholderUuids),
                   lower) != std::end(kPlaceholderUuids);
}

struct HypervisorRange {
  std::array<uint8_t, 3> prefix;
  std::string_view warning;
};

#define TARN_VIRTUAL(name) \
  "the hardware address is in the range of " name " virtual machines"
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

bool IsIpv6(std::string_view s) {
  // The longest text form, an IPv4 tail included, has 45 characters.
  char buffer[46];
  if (s.size() >= sizeof buffer || s.find('\0') != std::string_view::npos) {
    return false;
  }
  std::memcpy(buffer, s.data(), s.size());
  buffer[s.size()] = '\0';
  in6_addr address{};
  return ::inet_pton(AF_INET6, buffer, &address) == 1;
}

bool IsBareAddress(std::string_view s) {
  if (s.ends_with("\r\n")) {
    s.remove_suffix(2);
  } else if (s.ends_with('\n')) {
    s.remove_suffix(1);
  }
  return ParseDottedDecimal(s).has_value() || IsIpv6(s);
}

}  // namespace

std::string_view MachineCode::Element(int i) const {
  size_t begin = i == 0 ? 0 : carets_[static_cast<size_t>(i - 1)] + 1;
  size_t end = i == 3 ? text_.size() : carets_[static_cast<size_t>(i)];
  return std::string_view(text_).substr(begin, end - begin);
}

std::optional<MachineCode> MachineCode::Split(std::string text) {
  std::array<size_t, 3> carets{};
  size_t from = 0;
  for (size_t& caret : carets) {
    caret = text.find('^', from);
    if (caret == std::string::npos) return std::nullopt;
    from = caret + 1;
  }
  return MachineCode(std::move(text), carets);
}

std::expected<MachineCode, utils::ErrorValue> ParseMachineCode(
    std::string text) {
  auto code = MachineCode::Split(std::move(text));
  if (!code) return std::unexpected(utils::ErrorValue{kFewerThanThreeCarets});
  if (const char* problem = FormProblem(*code)) {
    return std::unexpected(utils::ErrorValue{problem});
  }
  return std::move(*code);
}

bool IsPlaceholderProductId(std::string_view product_id) {
  return IsUuidForm(product_id) && IsPlaceholderUuid(product_id);
}

std::vector<Warning> CheckWarnings(const MachineCode& code) {
  std::vector<Warning> warnings;
  auto warn = [&](std::string_view id, std::string_view text) {
    warnings.push_back(Warning{id, text});
  };

  std::string_view product = code.product_id();
  if (product == "error") {
    warn("product-unreadable",
         "the product identifier is \"error\": the tool ran without the "
         "rights to read the product UUID");
  } else if (!IsUuidForm(product)) {
    warn("product-not-uuid",
         "the product identifier is not a UUID (8-4-4-4-12 hexadecimal "
         "digits)");
  } else if (IsPlaceholderUuid(product)) {
    warn("product-placeholder",
         "the product UUID is a placeholder that many machines share, so it "
         "does not tell this machine apart");
  }

  if (code.hardware_address().empty()) {
    warn("no-hardware-address",
         "no hardware address: no interface was up, not loopback and with a "
         "hardware address");
  } else if (auto mac = ParseHardwareAddress(code.hardware_address());
             mac && mac->size == 6) {
    if (mac->bytes[0] & 0x02) {
      warn("hardware-address-local",
           "the hardware address is locally administered (random, or "
           "assigned by software as for virtual interfaces), so it may "
           "change");
    }
    for (const HypervisorRange& range : kHypervisorRanges) {
      if (std::equal(range.prefix.begin(), range.prefix.end(),
                     mac->bytes.begin())) {
        warn("hardware-address-virtual", range.warning);
        break;
      }
    }
  }

  if (code.internal_address().empty()) {
    warn("no-internal-address",
         "no internal address: the host had no IPv4 address besides "
         "loopback");
  } else if (auto ip = ParseDottedDecimal(code.internal_address());
             ip && (*ip)[0] == 169 && (*ip)[1] == 254) {
    warn("internal-address-link-local",
         "the internal address is link-local (169.254.0.0/16): the host had "
         "no assigned IPv4 address");
  }

  if (code.external_address().empty()) {
    warn("no-external-address",
         "no external address: the host was offline or the address service "
         "did not answer");
  } else if (!IsBareAddress(code.external_address())) {
    warn("external-not-address",
         "the external element is not a bare IPv4 or IPv6 address: an error "
         "page or a proxy's answer may have been sealed in");
  }
  return warnings;
}

std::expected<CleanedCode, utils::ErrorValue> CleanPrinted(
    std::string_view input) {
  std::string_view core = StripWrapping(input);
  if (core.empty()) {
    return std::unexpected(
        NotBase64("nothing is left once white space and "
                  "quotes are dropped"));
  }
  const size_t base = static_cast<size_t>(core.data() - input.data());

  // The code as the tool prints it needs no repair.
  size_t plain = 0;
  while (plain < core.size() && kUrlTable[static_cast<uint8_t>(core[plain])]) {
    ++plain;
  }
  size_t padded = plain;
  while (padded < core.size() && padded - plain < 2 && core[padded] == '=') {
    ++padded;
  }
  if (padded == core.size() && core.size() % 4 == 0) {
    return CleanedCode{std::string(core), {}};
  }

  CleanedCode cleaned;
  cleaned.printed.reserve(core.size() + 2);
  size_t data_chars = 0;
  size_t pad_chars = 0;
  size_t first_pad = 0;
  for (size_t i = 0; i < core.size(); ++i) {
    char c = core[i];
    if (IsAsciiSpace(c)) {
      // A run of white space is a line break when it holds one; spaces
      // alone inside a code are not ours to guess about.
      size_t end = i;
      bool breaks = false;
      while (end < core.size() && IsAsciiSpace(core[end])) {
        breaks = breaks || core[end] == '\n' || core[end] == '\r';
        ++end;
      }
      if (!breaks) {
        return std::unexpected(
            NotBase64("white space at byte " + std::to_string(base + i)));
      }
      cleaned.repairs.line_breaks = true;
      i = end - 1;
      continue;
    }
    if (c == '=') {
      if (pad_chars == 0) first_pad = base + i;
      ++pad_chars;
      cleaned.printed += c;
      continue;
    }
    if (c == '+' || c == '/') {
      cleaned.repairs.alphabet = true;
      c = c == '+' ? '-' : '_';
    } else if (!IsUrlAlphabet(c)) {
      return std::unexpected(NotBase64("byte " + std::to_string(base + i) +
                                       " (" + DescribeByte(c) +
                                       ") is outside the alphabet"));
    }
    if (pad_chars > 0) {
      return std::unexpected(
          NotBase64("\"=\" at byte " + std::to_string(first_pad) +
                    " stands inside the code, not at its end"));
    }
    ++data_chars;
    cleaned.printed += c;
  }

  const size_t rest = data_chars % 4;
  if (rest == 1) {
    return std::unexpected(NotBase64(
        "its " + std::to_string(data_chars) +
        " characters are one more than whole groups of four: a character is "
        "missing or extra"));
  }
  const size_t needed = (4 - rest) % 4;
  if (pad_chars > needed) {
    return std::unexpected(NotBase64(std::to_string(pad_chars) +
                                     " \"=\" where " + std::to_string(needed) +
                                     " belong" + (needed == 1 ? "s" : "")));
  }
  if (pad_chars < needed) {
    cleaned.printed.append(needed - pad_chars, '=');
    cleaned.repairs.padding = true;
  }
  return cleaned;
}

bool CouldContinue(std::string_view line) {
  std::string_view core = StripWrapping(line);
  return !core.empty() && std::all_of(core.begin(), core.end(), [](char c) {
    return IsUrlAlphabet(c) || c == '+' || c == '/';
  });
}

std::string_view VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOpened:
      return "opened";
    case Verdict::kWrongKeyOrDamaged:
      return "wrong key or damaged";
    case Verdict::kUnreadable:
      return "unreadable";
  }
  return "unreadable";
}

struct KeyRing::Entry {
  std::string name;
  CfbOpener opener;
};

KeyRing::KeyRing() = default;
KeyRing::~KeyRing() = default;
KeyRing::KeyRing(KeyRing&&) noexcept = default;
KeyRing& KeyRing::operator=(KeyRing&&) noexcept = default;

std::expected<void, utils::ErrorValue> KeyRing::Add(std::string name,
                                                    const Key& key) {
  auto opener = CfbOpener::Make(key);
  if (!opener) return std::unexpected(opener.error());
  entries_.push_back(Entry{std::move(name), std::move(*opener)});
  return {};
}

size_t KeyRing::size() const { return entries_.size(); }

const std::string& KeyRing::name(size_t index) const {
  return entries_.at(index).name;
}

OpenResult KeyRing::Open(std::string_view input) {
  OpenResult result;
  auto cleaned = CleanPrinted(input);
  if (!cleaned) {
    result.reason = std::move(cleaned.error().message);
    return result;
  }
  result.repairs = cleaned->repairs;
  auto sealed = DecodeBase64Url(cleaned->printed);
  if (!sealed) {
    result.reason = std::move(sealed.error().message);
    return result;
  }
  if (sealed->size() < kIvSize) {
    result.reason = "too short to hold an IV: it decodes to " +
                    std::to_string(sealed->size()) +
                    " bytes, the IV alone takes 16";
    return result;
  }

  result.verdict = Verdict::kWrongKeyOrDamaged;
  if (entries_.empty()) {
    result.reason = "there is no key to open it with";
    return result;
  }
  std::string problems;
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto opened = entries_[i].opener.Open(*sealed);
    std::string_view problem;
    std::optional<MachineCode> code;
    if (!opened) {
      problem = opened.error().message;
    } else if (code = MachineCode::Split(std::move(*opened)); !code) {
      problem = kFewerThanThreeCarets;
    } else if (const char* form = FormProblem(*code)) {
      problem = form;
    } else {
      result.verdict = Verdict::kOpened;
      result.key_index = i;
      result.warnings = CheckWarnings(*code);
      result.code = std::move(code);
      return result;
    }
    if (!problems.empty()) problems += "; ";
    problems += entries_[i].name;
    problems += ": ";
    problems += problem;
  }
  result.reason = "no key opens it to a machine code (" + problems + ")";
  return result;
}

}  // namespace tarn
