#ifndef TARN_TARN_LICENCE_ARMOUR_H_
#define TARN_TARN_LICENCE_ARMOUR_H_

// The text form of a signed file: a block holding the payload, then a block
// holding its signature, each a BEGIN line, standard base64 with padding
// (RFC 4648 section 4) in lines of 64 characters, the last one shorter or
// as long, and an END line. Pure functions over strings.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tarn_licence/limits.h"
#include "utils/base/error_value.h"

namespace tarn::licence {

// What the first block holds; the signature block is the same for both.
enum class ArmourKind {
  kLicence,      // "TARN LICENCE"
  kRevocations,  // "TARN LICENCE REVOCATIONS"
};

// An Ed25519 signature.
inline constexpr size_t kSignatureSize = 64;

// The decoded content of the two blocks.
struct Armoured {
  std::string payload;
  std::string signature;
};

// The file: both blocks, every line ending in a line feed. `payload` must
// not be empty and `signature` must be kSignatureSize bytes; the result is
// then accepted by ParseArmour.
std::string WriteArmour(ArmourKind kind, const Armoured& blocks);

// Takes a file apart, strictly: the exact BEGIN and END lines of `kind`,
// lines of 64 base64 characters but for the last of a block, which is not
// empty, padding only at the end of a block and unused bits zero (so one
// content has one form), every line ended by a line feed (or a carriage
// return and a line feed) except that the very last may lack it, and
// nothing before, between or after the blocks.
// The payload is not empty and the signature is kSignatureSize bytes.
// Errors, of kind kCorrupt, say "line N: <problem>" and hold none of the
// file's bytes; a file over MaxFileSize(kind) is refused as a whole.
std::expected<Armoured, utils::ErrorValue> ParseArmour(ArmourKind kind,
                                                       std::string_view text);

// The largest file of `kind` a host reads (limits.h).
size_t MaxFileSize(ArmourKind kind);

// Standard base64 with padding, on one line.
std::string EncodeBase64(std::string_view bytes);
// The reverse, as strict as EncodeBase64 is exact: a length that is a
// multiple of four, padding only in the last group, unused bits zero.
// Errors name the problem and the offending character's position (from 1).
std::expected<std::string, utils::ErrorValue> DecodeBase64(
    std::string_view text);

}  // namespace tarn::licence

#endif  // TARN_TARN_LICENCE_ARMOUR_H_
