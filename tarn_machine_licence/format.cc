/*
 * Turns a finished licence report into one line of text or one JSON object. The two forms treat
 * foreign bytes differently: text goes through quoting or byte-wise \x escapes, while JSON goes
 * through AppendJsonText, which keeps printable UTF-8. FormatJson writes every member in a fixed
 * order and uses null for what the report lacks.
 */
#include "tarn_machine_licence/format.h"

#include <string_view>
#include <vector>

#include "tarn_licence/utc_time.h"
#include "utils/base/json_string.h"
#include "utils/base/strings.h"

namespace tarn::licence_tool {
namespace {

using licence::Verdict;

std::string TimeText(int64_t seconds) {
  // A time that FormatTime cannot express is shown as its plain number of seconds.
  return licence::FormatTime(seconds).value_or(std::to_string(seconds));
}

// A JSON string of UTF-8 text, C1 controls escaped too (a terminal in
// UTF-8 takes U+009B as the start of a command), and any byte that is not
// UTF-8 as the code point of its value, as the tree writes bytes.
void AppendJsonText(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // Each round first hands a whole run of ASCII to the library's escaper, then treats one
    // character or stray byte that lies beyond it. The run may be empty.
    size_t ascii = i;
    while (ascii < text.size() &&
           static_cast<unsigned char>(text[ascii]) < 0x80) {
      ++ascii;
    }
    utils::AppendJsonStringBody(out, text.substr(i, ascii - i));
    i = ascii;
    if (i == text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    const std::optional<utils::Utf8Char> c = utils::DecodeUtf8(text, i);
    if (c && c->code_point >= 0xa0) {
      out.append(text.substr(i, c->length));
      i += c->length;
      continue;
    }
    out += "\\u00";
    utils::AppendHex(out, c ? static_cast<uint8_t>(c->code_point) : b);
    i += c ? c->length : 1;
  }
  out += '"';
}

void AppendNull(std::string& out) { out += "null"; }

}  // namespace

std::string FormatText(const Report& report) {
  if (report.verdict == Verdict::kValid && report.licence) {
    const licence::Licence& l = *report.licence;
    std::string line = "valid: licence " + l.licence_id + " for " +
                       utils::QuoteForMessage(l.product) + " on " +
                       utils::QuoteForMessage(l.label);
    line += l.expires_at ? " until " + TimeText(*l.expires_at) : ", perpetual";
    return line + "\n";
  }
  std::string line = "refused: ";
  line += licence::VerdictName(report.verdict);
  line += ": ";
  // Reasons are built escaped; this keeps a fault there off the terminal.
  for (char c : report.reason) {
    const auto b = static_cast<unsigned char>(c);
    // Keeps the bytes from space to "~". Each byte of a multi-byte character is escaped by itself,
    // so "é" becomes \xc3\xa9.
    if (b >= 0x20 && b < 0x7f) {
      line += c;
    } else {
      line += "\\x";
      utils::AppendHex(line, b);
    }
  }
  return line + "\n";
}

std::string FormatJson(const Report& report) {
  // A null pointer stands for a payload that was not read, and the members taken from the licence
  // then become null.
  const licence::Licence* l = report.licence ? &*report.licence : nullptr;
  std::string out = "{\"verdict\":";
  utils::AppendJsonString(out, licence::VerdictName(report.verdict));
  out += ",\"licence_id\":";
  l ? utils::AppendJsonString(out, l->licence_id) : AppendNull(out);
  out += ",\"product\":";
  l ? AppendJsonText(out, l->product) : AppendNull(out);
  out += ",\"label\":";
  l ? AppendJsonText(out, l->label) : AppendNull(out);
  out += ",\"features\":";
  if (l) {
    out += '{';
    bool first = true;
    for (const auto& [name, value] : l->features) {
      if (!first) out += ',';
      first = false;
      AppendJsonText(out, name);
      out += ':';
      AppendJsonText(out, value);
    }
    out += '}';
  } else {
    AppendNull(out);
  }
  out += ",\"expires_at\":";
  // Null has two causes here, no licence or a perpetual one; licence_id tells them apart, being
  // null only in the first case.
  if (l && l->expires_at) {
    utils::AppendJsonString(out, TimeText(*l->expires_at));
  } else {
    AppendNull(out);
  }
  out += ",\"matched\":";
  if (report.matched) {
    out += '[';
    bool first = true;
    for (std::string_view name : licence::BoundElementNames(*report.matched)) {
      if (!first) out += ',';
      first = false;
      utils::AppendJsonString(out, name);
    }
    out += ']';
  } else {
    AppendNull(out);
  }
  out += ",\"reason\":";
  report.verdict == Verdict::kValid ? AppendNull(out)
                                    : AppendJsonText(out, report.reason);
  out += "}\n";
  return out;
}

}  // namespace tarn::licence_tool
