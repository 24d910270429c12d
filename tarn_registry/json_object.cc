/*
 * Builds a JSON object as one line of text, its members in the order of the calls. Each call that
 * adds a member appends to the shared text_: Name writes the comma and the name, the value
 * follows, and the object is returned so that calls can be chained. Strings, alone or in arrays,
 * pass through AppendJsonString, which picks how bytes above ASCII are written. Line closes the
 * object and moves the text out, so it must come last and only once.
 */
#include "tarn_registry/json_object.h"

#include <utility>

#include "utils/base/json_string.h"
#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

// `utf8`: a label, written as it is when it is UTF-8; one from a store
// edited by hand may not be, and is then written byte by byte, so that the
// output stays valid JSON.
void AppendJsonString(std::string& out, std::string_view bytes, bool utf8) {
  utils::AppendJsonString(out, bytes,
                          utf8 && utils::IsUtf8(bytes)
                              ? utils::JsonHighBytes::kUtf8
                              : utils::JsonHighBytes::kAsCodePoints);
}

}  // namespace

JsonObject& JsonObject::Bytes(std::string_view name, std::string_view value) {
  Name(name);
  AppendJsonString(text_, value, false);
  return *this;
}

JsonObject& JsonObject::Utf8(std::string_view name, std::string_view value) {
  Name(name);
  AppendJsonString(text_, value, true);
  return *this;
}

JsonObject& JsonObject::OptionalBytes(std::string_view name,
                                      const std::optional<std::string>& value) {
  if (value) return Bytes(name, *value);
  return Raw(name, "null");
}

JsonObject& JsonObject::OptionalUtf8(std::string_view name,
                                     const std::optional<std::string>& value) {
  if (value) return Utf8(name, *value);
  return Raw(name, "null");
}

JsonObject& JsonObject::Int(std::string_view name, int64_t value) {
  return Raw(name, std::to_string(value));
}

JsonObject& JsonObject::Bool(std::string_view name, bool value) {
  return Raw(name, value ? "true" : "false");
}

JsonObject& JsonObject::Elements(const registry::Elements& elements) {
  return Bytes("product_id", elements.product_id)
      .Bytes("hardware_address", elements.hardware_address)
      .Bytes("internal_address", elements.internal_address)
      .Bytes("external_address", elements.external_address);
}

JsonObject& JsonObject::Names(std::string_view name,
                              const std::vector<std::string_view>& values) {
  return Array(name, values, false);
}

JsonObject& JsonObject::Utf8s(std::string_view name,
                              const std::vector<std::string_view>& values) {
  return Array(name, values, true);
}

// The value is written unescaped, so it must already be valid JSON, such as a number or null.
JsonObject& JsonObject::Raw(std::string_view name, std::string_view raw) {
  Name(name);
  text_ += raw;
  return *this;
}

std::string JsonObject::Line() && {
  text_ += "}\n";
  return std::move(text_);
}

JsonObject& JsonObject::Array(std::string_view name,
                              const std::vector<std::string_view>& values,
                              bool utf8) {
  Name(name);
  text_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text_ += ',';
    AppendJsonString(text_, values[i], utf8);
  }
  text_ += ']';
  return *this;
}

void JsonObject::Name(std::string_view name) {
  // At the first member text_ holds only the opening brace, so no comma is written; after {"a":1
  // it is 6 long and one is. A name given twice is not noticed.
  if (text_.size() > 1) text_ += ',';
  AppendJsonString(text_, name, false);
  text_ += ':';
}

// The quoted string alone, without a member name.
std::string JsonBytes(std::string_view bytes) {
  std::string out;
  AppendJsonString(out, bytes, false);
  return out;
}

std::string JsonUtf8(std::string_view text) {
  std::string out;
  AppendJsonString(out, text, true);
  return out;
}

}  // namespace tarn::registry
