#ifndef TARN_UTILS_BASE_JSON_STRING_H_
#define TARN_UTILS_BASE_JSON_STRING_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

// How bytes from 0x80 up are written in a JSON string.
enum class JsonHighBytes {
  // As the escape of the code point of the same value, so the output is
  // ASCII and each byte of a machine code's element comes back as one
  // character (the elements are narrowed bytes, not UTF-8).
  kAsCodePoints,
  // Unchanged, for texts that are UTF-8 (labels).
  kUtf8,
};

// Appends `bytes` as a JSON string: quotes and backslashes escaped, control
// characters and 0x7F as escapes.
void AppendJsonString(std::string& out, std::string_view bytes,
                      JsonHighBytes high = JsonHighBytes::kAsCodePoints);
// The same without the enclosing quotes, for a string written in pieces.
void AppendJsonStringBody(std::string& out, std::string_view bytes,
                          JsonHighBytes high = JsonHighBytes::kAsCodePoints);

// How many bytes at the start of `bytes` the writers above write as they are
// (kAsCodePoints): printable ASCII but the quote and the backslash.
size_t JsonPlainPrefix(std::string_view bytes);

// An escape as the writers above write one, read from `text`, which begins
// just after its backslash: a short escape (\" \\ \b \f \n \r \t) or
// \u00XX. The byte it stands for and the characters it takes; nothing for
// any other escape, which these writers never write.
struct JsonByteEscape {
  char byte;
  size_t length;
};
std::optional<JsonByteEscape> ReadJsonByteEscape(std::string_view text);

}  // namespace utils

#endif  // TARN_UTILS_BASE_JSON_STRING_H_
