/*
 * Renders one opening result either as an indented text block or as one line of JSON. Both forms
 * let the verdict choose between naming the key file and giving the reason, while the presence of
 * a decoded code is tested separately. The JSON path works in a single growing buffer: AppendJson
 * takes over the caller's string, the helpers append to it, and it is handed back at the end.
 */
#include "tarn_machine_id_open/output.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "utils/base/json_string.h"
#include "utils/base/strings.h"

namespace tarn::open_tool {
namespace {

std::string SourceText(const Source& source) {
  if (!source.from_stdin) return "argument " + std::to_string(source.index);
  if (source.lines <= 1) return "line " + std::to_string(source.index);
  return "lines " + std::to_string(source.index) + "-" +
         std::to_string(source.index + source.lines - 1);
}

std::string RepairsText(const Repairs& repairs) {
  std::string text;
  auto add = [&](std::string_view what) {
    if (!text.empty()) text += "; ";
    text += what;
  };
  if (repairs.padding) add("\"=\" padding added");
  if (repairs.alphabet) add("\"+\" and \"/\" read as \"-\" and \"_\"");
  if (repairs.line_breaks) add("lines joined");
  return text;
}

// Longest input shown back in a text block.
constexpr size_t kShownInput = 100;

// JSON made by appending to one text, without temporaries.
struct JsonText {
  std::string text;

  void Raw(std::string_view raw) { text += raw; }
  void String(std::string_view bytes) { utils::AppendJsonString(text, bytes); }
  void StringOrNull(std::optional<std::string_view> bytes) {
    if (bytes) {
      String(*bytes);
    } else {
      Raw("null");
    }
  }
};

}  // namespace

std::string JsonString(std::string_view bytes) {
  JsonText json;
  json.String(bytes);
  // A member is not moved implicitly on return, so without std::move the text would be copied.
  return std::move(json.text);
}

std::string FormatText(const Source& source, std::string_view input,
                       const OpenResult& result, const KeyRing& ring) {
  std::string out = SourceText(source);
  out += ": ";
  out += VerdictText(result.verdict);
  if (result.verdict == OpenVerdict::kOpened) {
    out += " under key file ";
    out += utils::QuoteForMessage(ring.name(result.key_index));
  } else {
    out += ": ";
    out += result.reason;
  }
  out += '\n';
  if (result.repairs.any()) {
    out += "  repaired: ";
    out += RepairsText(result.repairs);
    out += '\n';
  }
  if (result.code) {
    const MachineCode& code = *result.code;
    auto line = [&](std::string_view label, std::string_view value) {
      out += label;
      out += utils::QuoteForMessage(value);
      out += '\n';
    };
    line("  machine code:     ", code.text());
    line("  product id:       ", code.product_id());
    line("  hardware address: ", code.hardware_address());
    line("  internal address: ", code.internal_address());
    line("  external address: ", code.external_address());
    for (const Warning& warning : result.warnings) {
      out += "  warning: ";
      out += warning.text;
      out += '\n';
    }
  } else {
    out += "  input: ";
    // The cut is made on raw bytes before quoting, so escapes can make the shown text longer than
    // 100 characters. substr stops at the end of a shorter input.
    out += utils::QuoteForMessage(input.substr(0, kShownInput));
    if (input.size() > kShownInput) out += "...";
    out += '\n';
  }
  out += '\n';
  return out;
}

namespace {

// The machine code and its four elements: each element's JSON is a piece of
// the code's, copied rather than escaped again.
void AppendCode(JsonText& json, const MachineCode* code) {
  if (code) {
    // The elements are the code's text split at its first three "^", and
    // no escape holds a "^".
    const size_t start = json.text.size() + 1;
    // Writes the value for the "machine_code" key, which the caller has already put down. `start`
    // is the first byte after the opening quote and `stop` the closing quote itself, so the pieces
    // lie between them.
    json.String(code->text());
    const size_t stop = json.text.size() - 1;
    size_t from = start;
    for (const char* name : {",\"product_id\":\"", ",\"hardware_address\":\"",
                             ",\"internal_address\":\""}) {
      // For a code "A^B^C^D" with start 10, the carets are at 11, 13 and 15 and stop is 17: the
      // loop copies "A", "B" and "C", and the tail from 16 to 17 is "D". The code must hold at
      // least three carets; further ones stay in the last element.
      const size_t caret = json.text.find('^', from);
      json.Raw(name);
      // Source and target are the same string, so offsets are kept rather than pointers or views,
      // which a reallocation would leave dangling.
      json.text.append(json.text, from, caret - from);
      json.Raw("\"");
      from = caret + 1;
    }
    json.Raw(",\"external_address\":\"");
    json.text.append(json.text, from, stop - from);
    json.Raw("\"");
  } else {
    json.Raw(
        "null,\"product_id\":null,\"hardware_address\":null,"
        "\"internal_address\":null,\"external_address\":null");
  }
}

void AppendWarnings(JsonText& json, const std::vector<Warning>& warnings) {
  json.Raw(",\"warnings\":[");
  std::string_view comma;
  for (const Warning& warning : warnings) {
    json.Raw(comma);
    json.Raw("{\"id\":");
    json.String(warning.id);
    json.Raw(",\"text\":");
    json.String(warning.text);
    json.Raw("}");
    comma = ",";
  }
  json.Raw("]");
}

}  // namespace

void AppendJson(std::string& out, const Source& source, std::string_view input,
                const OpenResult& result, const KeyRing& ring) {
  const bool opened = result.verdict == OpenVerdict::kOpened;
  const MachineCode* code = result.code ? &*result.code : nullptr;
  using View = std::optional<std::string_view>;

  // From here until the move at the end `out` no longer holds the earlier lines, so a return in
  // between would lose them, and `input` must not be a view into `out`.
  JsonText json{std::move(out)};
  // Room for the line, grown by doubling: `out` may be a large buffer that
  // many lines are appended to.
  const size_t need = json.text.size() + 320 + input.size() +
                      (code ? code->text().size() * 2 : 0);
  if (json.text.capacity() < need) {
    // Reserving only what one line needs could reallocate for every line. With capacity 1000 and a
    // need of 1100 this asks for 2000. The need is an estimate; longer escapes or warnings just
    // make the string grow again.
    json.text.reserve(std::max(need, 2 * json.text.capacity()));
  }
  json.Raw(source.from_stdin ? "{\"source\":\"stdin\",\"index\":"
                             : "{\"source\":\"argument\",\"index\":");
  char digits[24];
  const auto [end, _] =
      std::to_chars(digits, digits + sizeof digits, source.index);
  // std::to_chars writes no terminating zero, so the length comes from `end`. The 24 bytes leave
  // room for the 20 digits of the largest 64-bit number.
  json.Raw(std::string_view(digits, static_cast<size_t>(end - digits)));
  json.Raw(",\"input\":");
  if (result.as_printed) {
    // Base64 and "=" only: nothing to escape.
    json.Raw("\"");
    json.Raw(input);
    json.Raw("\"");
  } else {
    json.String(input);
  }
  json.Raw(",\"verdict\":");
  json.String(VerdictText(result.verdict));
  json.Raw(",\"reason\":");
  // Just one of "reason" and "key_file" is null: an opened code has a key file and no reason, any
  // other verdict the reverse.
  json.StringOrNull(opened ? std::nullopt : View(result.reason));
  json.Raw(",\"key_file\":");
  json.StringOrNull(opened ? View(ring.name(result.key_index)) : std::nullopt);
  json.Raw(",\"repairs\":[");
  std::string_view comma;
  // The order of this list is the order in the output: padding and joined lines give
  // ["padding","line-breaks"]. The comma is empty until a first name has been written.
  for (auto [made, name] :
       {std::pair{result.repairs.padding, "padding"},
        std::pair{result.repairs.alphabet, "alphabet"},
        std::pair{result.repairs.line_breaks, "line-breaks"}}) {
    if (!made) continue;
    json.Raw(comma);
    json.String(name);
    comma = ",";
  }
  json.Raw("],\"machine_code\":");
  AppendCode(json, code);
  AppendWarnings(json, result.warnings);
  json.Raw("}\n");
  out = std::move(json.text);
}

std::string FormatJson(const Source& source, std::string_view input,
                       const OpenResult& result, const KeyRing& ring) {
  std::string out;
  AppendJson(out, source, input, result, ring);
  return out;
}

}  // namespace tarn::open_tool
