#ifndef TARN_TARN_OPEN_OPEN_CODE_H_
#define TARN_TARN_OPEN_OPEN_CODE_H_

// The receiving side: what a printed machine code opens to, and whether
// what came out is a machine code. The ring of keys it is opened under is
// in key_ring.h.
//
// The sealed format carries no integrity check, so a code opened under the
// wrong key, or damaged on the way, still opens to bytes. What tells a
// machine code apart is its form. A text is a well-formed machine code when
// it holds at least three "^" and, split at the first three:
//   1. the product identifier is not empty and holds no line break and no
//      space, which the sending tool drops (it keeps every other byte, and
//      narrows any character to a byte, so bytes from 0x80 up occur too);
//   2. the hardware address is empty, or 1 to 32 pairs of lowercase
//      hexadecimal digits joined by ":";
//   3. the internal address is empty, or four decimal numbers from 0 to 255
//      without leading zeros joined by ".";
//   4. the external address is anything: it is the address service's body.
// Bytes that come out of the wrong key pass this with a chance of about one
// in 300 thousand (measured on random texts of 80 bytes). Damage is caught
// the same way where it reaches the form of the first three elements; CFB
// confines it to the block it hits and the next one. So a code cut short or
// altered only within its external address still opens, and so, one time in
// ten, does one altered within its IV, whose product identifier is then
// garbage; the warnings below then say that the external element is no
// address, or that the product identifier is no UUID.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/base/error_value.h"

namespace tarn {

// A machine code split into its four elements. Owns its text; the element
// views point into it and are valid while the object lives unmodified.
class MachineCode {
 public:
  // Splits at the first three "^" (only the external address may hold one).
  // Checks nothing else. nullopt when `text` holds fewer than three.
  static std::optional<MachineCode> Split(std::string text);

  const std::string& text() const { return text_; }
  std::string_view product_id() const { return Element(0); }
  std::string_view hardware_address() const { return Element(1); }
  std::string_view internal_address() const { return Element(2); }
  std::string_view external_address() const { return Element(3); }

 private:
  MachineCode(std::string text, const std::array<size_t, 3>& carets)
      : text_(std::move(text)), carets_(carets) {}
  std::string_view Element(int i) const;

  std::string text_;
  std::array<size_t, 3> carets_;
};

// `text` as a well-formed machine code (see the top of this file), or an
// error that says which element is wrong and how.
std::expected<MachineCode, utils::ErrorValue> ParseMachineCode(
    std::string text);

// Something about an opened machine code that its receiver should look at.
// Both texts are static: they live as long as the program.
struct Warning {
  // Stable, for programs: one of the ids of WarningKinds().
  std::string_view id;
  // Plain words, for people.
  std::string_view text;

  friend bool operator==(const Warning&, const Warning&) = default;
};

// The warnings on a machine code, in the order of its elements:
// - product-unreadable: the product identifier is "error";
// - product-placeholder: a product UUID that many machines share (all
//   zeros, all F, and well-known vendor placeholders), in any letter case;
// - product-not-uuid: any other product identifier that is not 8-4-4-4-12
//   hexadecimal digits;
// - no-hardware-address: the hardware address is empty;
// - hardware-address-local: a six-byte address with the locally
//   administered bit set (random or assigned by software);
// - hardware-address-virtual: a six-byte address in the range of a
//   well-known hypervisor (VMware, VirtualBox, Hyper-V, Xen, Parallels,
//   QEMU/KVM, Virtual PC);
// - no-internal-address, internal-address-link-local (169.254.0.0/16);
// - no-external-address: the external element is empty;
// - external-not-address: it is not a bare IPv4 or IPv6 address, optionally
//   followed by one line break (as the service may send it).
// KeyRing::Open adds, last, code-may-be-cut: the code lacked its "="
// padding, which the tool always prints, so its end may be lost.
std::vector<Warning> CheckWarnings(const MachineCode& code);

// The tables behind the warnings, the one source for the help and the
// manual page. Every warning kind, in the order the warnings are given; the
// text of hardware-address-virtual names no hypervisor (its warnings do).
std::span<const Warning> WarningKinds();
// Product UUIDs that firmware ships on many machines alike, as 32 lowercase
// hexadecimal digits.
std::span<const std::string_view> PlaceholderUuids();

// Whether `product_id` is a UUID (8-4-4-4-12 hexadecimal digits, either
// case) of the placeholder table: firmware ships it on many machines alike.
bool IsPlaceholderProductId(std::string_view product_id);
struct HypervisorRange {
  std::array<uint8_t, 3> prefix;  // the first three bytes of its addresses
  std::string_view name;
  std::string_view warning;  // the text of its hardware-address-virtual
};
std::span<const HypervisorRange> HypervisorRanges();

// Repairs made to a pasted code before it was decoded.
struct Repairs {
  bool padding = false;      // missing "=" padding was added
  bool alphabet = false;     // the standard alphabet's "+" and "/" were read
                             // as "-" and "_"
  bool line_breaks = false;  // the code was broken over lines and joined

  bool any() const { return padding || alphabet || line_breaks; }
  friend bool operator==(const Repairs&, const Repairs&) = default;
};

// A pasted code made ready for DecodeBase64Url.
struct CleanedCode {
  std::string printed;
  Repairs repairs;
};

// Readies a code as a person may have pasted it: drops surrounding white
// space and quotes (", ', `, and the typographic “ ” ‘ ’ « »), joins lines
// (white space around each line break goes too), reads "+" and "/" as "-"
// and "_", and adds missing "=" padding; the repairs say which of the last
// three were made. Fails, saying why, when nothing is left, a character is
// outside both alphabets, "=" stands anywhere but at the end, there is more
// "=" than the length allows, or the length is one more than a whole number
// of groups of four (no base64 text has that length). Byte offsets in the
// reasons count from the start of `input`.
std::expected<CleanedCode, utils::ErrorValue> CleanPrinted(
    std::string_view input);

// Whether `line`, on its own, could be the first or a middle piece of a code
// broken over lines: after surrounding white space and quotes are dropped it
// is not empty and holds only characters of the two alphabets, no "=".
bool CouldContinue(std::string_view line);

// Whether a command-line argument that begins with "-" is a code rather than
// an option: a URL-safe code may begin with "-", and the shortest (an IV
// alone, unpadded) has 22 characters of the two alphabets and "=".
bool LooksLikeCodeArgument(std::string_view arg);

enum class OpenVerdict {
  kOpened,             // opened to a well-formed machine code
  kWrongKeyOrDamaged,  // decodes, but under no key opens to one
  kUnreadable,         // not base64, or too short to hold an IV
};

// "opened", "wrong key or damaged", "unreadable".
std::string_view VerdictText(OpenVerdict verdict);

struct OpenResult {
  OpenVerdict verdict = OpenVerdict::kUnreadable;
  // The input was a code exactly as printed (URL-safe base64 and its
  // padding, nothing else), decoded as it lay.
  bool as_printed = false;
  // Why the code did not open; empty when it did.
  std::string reason;
  Repairs repairs;
  // When opened: the position in the ring of the key it opened under.
  size_t key_index = 0;
  // When opened: the machine code and its warnings.
  std::optional<MachineCode> code;
  std::vector<Warning> warnings;
  // When it decoded but did not open: for each key of the ring, whether the
  // code's start already shows a fault under it, so that no code that
  // begins with the same characters opens under that key either.
  std::vector<bool> ruled_out;
};

}  // namespace tarn

#endif  // TARN_TARN_OPEN_OPEN_CODE_H_
