#ifndef TARN_TARN_REGISTRY_JSON_OBJECT_H_
#define TARN_TARN_REGISTRY_JSON_OBJECT_H_

// The JSON the desk writes: one object per line, its members in the order
// appended.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_registry/decision.h"

namespace tarn::registry {

// `bytes` as a JSON string, one character per byte: control characters
// escaped, bytes from 0x80 up as \u0080 to \u00ff, so the output is ASCII
// (as tarn_machine_id_open --json writes elements).
std::string JsonBytes(std::string_view bytes);
// UTF-8 `text` as a JSON string: only quotes, backslashes and control
// characters escaped.
std::string JsonUtf8(std::string_view text);

// A JSON object of members appended in order, ended as one line: what
// --json writes for each result, and each line of an export. Names and
// Bytes values are written as JsonBytes writes them, Utf8 values as
// JsonUtf8 does.
class JsonObject {
 public:
  JsonObject() : text_("{") {}

  JsonObject& Bytes(std::string_view name, std::string_view value);
  JsonObject& Utf8(std::string_view name, std::string_view value);
  // null where there is no value.
  JsonObject& OptionalBytes(std::string_view name,
                            const std::optional<std::string>& value);
  JsonObject& OptionalUtf8(std::string_view name,
                           const std::optional<std::string>& value);
  JsonObject& Int(std::string_view name, int64_t value);
  JsonObject& Bool(std::string_view name, bool value);
  // The four elements of a machine code, as bytes, each under its name.
  JsonObject& Elements(const registry::Elements& elements);
  // Arrays of byte strings and of UTF-8 ones.
  JsonObject& Names(std::string_view name,
                    const std::vector<std::string_view>& values);
  JsonObject& Utf8s(std::string_view name,
                    const std::vector<std::string_view>& values);
  // `raw` is JSON already.
  JsonObject& Raw(std::string_view name, std::string_view raw);
  std::string Line() &&;

 private:
  JsonObject& Array(std::string_view name,
                    const std::vector<std::string_view>& values, bool utf8);
  void Name(std::string_view name);

  std::string text_;
};

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_JSON_OBJECT_H_
