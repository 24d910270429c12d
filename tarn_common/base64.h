#ifndef TARN_TARN_COMMON_BASE64_H_
#define TARN_TARN_COMMON_BASE64_H_

// The printed form of a machine code: the text narrowed to bytes, sealed
// (tarn_aes.h) and written as URL-safe base64 with "=" padding (RFC 4648
// section 5), and the way back.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_common/key.h"
#include "utils/base/error_value.h"

namespace tarn {

// Decodes `text` as UTF-8 and keeps the low eight bits of each code point.
// Every byte that does not begin a valid sequence (stray continuation byte,
// overlong form, surrogate, value past U+10FFFF, truncated sequence) counts
// as one U+FFFD, which narrows to 0xFD.
std::string StringByte(std::string_view text);

// URL-safe base64 of `bytes`, padded with "=", on one line.
std::string EncodeBase64Url(std::string_view bytes);

// The reverse of EncodeBase64Url. "\n" and "\r" anywhere are skipped and
// padding is required. Errors: characters (line breaks not counted) that do
// not fill whole groups of four; "=" anywhere but the last one or two places
// of the last group; anything but line breaks after the padding; any other
// character outside the alphabet. Unused low bits of the last character
// need not be zero.
std::expected<std::string, utils::ErrorValue> DecodeBase64Url(
    std::string_view text);
// `text` decoded into `bytes` when it is exactly as EncodeBase64Url writes
// it: whole groups of four, no line break, at most two "=" at the end only;
// false (and `bytes` unspecified) for anything else.
bool DecodeBase64UrlAsPrinted(std::string_view text, std::string& bytes);

// Narrows, seals and encodes `text`. Returns the empty text when sealing
// fails; the failure is not reported.
std::string Base64Encode(std::string_view text);
std::string Base64Encode(const Key& key, std::string_view text);

// What Base64Decode gives: the opened bytes and the decoding error, if any.
// A failure to open (short input, no key) is dropped and leaves `text`
// empty.
struct Opened {
  std::string text;
  std::optional<utils::ErrorValue> error;
};

Opened Base64Decode(std::string_view printed);
Opened Base64Decode(const Key& key, std::string_view printed);

}  // namespace tarn

#endif  // TARN_TARN_COMMON_BASE64_H_
