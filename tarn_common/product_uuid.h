#ifndef TARN_TARN_COMMON_PRODUCT_UUID_H_
#define TARN_TARN_COMMON_PRODUCT_UUID_H_

// The product identifier as the machine code carries it, apart from the
// rest of the sending tool so that the licence check can read it without
// the network stack.

#include <string>
#include <string_view>

namespace tarn {

// GetSystemProduct_uuid().
std::string GetProductUuid();

// The trimmed content of /sys/class/dmi/id/product_uuid, or "error" when it
// cannot be read.
std::string GetSystemProduct_uuid();

// Pure pieces of the above.

// `text` without the Unicode White_Space at either end. Only the edges are
// decoded as UTF-8; bytes that do not decode there stop the trimming.
std::string TrimUnicodeSpace(std::string_view text);

// `text` without any line feed, space or carriage return.
std::string RemoveBreaksAndSpaces(std::string_view text);

}  // namespace tarn

#endif  // TARN_TARN_COMMON_PRODUCT_UUID_H_
