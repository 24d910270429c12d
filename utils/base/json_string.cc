#include "utils/base/json_string.h"

#include "utils/base/strings.h"

namespace utils {

void AppendJsonString(std::string& out, std::string_view bytes,
                      JsonHighBytes high) {
  const bool keep_high = high == JsonHighBytes::kUtf8;
  out += '"';
  size_t run = 0;  // start of the bytes that need no escape
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if ((b >= 0x20 && b < 0x7f && b != '"' && b != '\\') ||
        (keep_high && b >= 0x80)) {
      continue;
    }
    out.append(bytes, run, i - run);
    run = i + 1;
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        AppendHex(out, b);
    }
  }
  out.append(bytes, run, bytes.size() - run);
  out += '"';
}

}  // namespace utils
