/*
 * Turns the registry's results into text for people or into JSON. The functions with a json flag
 * choose between the two, and FormatCode hands on to TextOfCode or JsonOfCode. The JSON side adds
 * fields to a JsonObject and ends with Line; the text side builds a string, with helpers such as
 * Quoted, StoreText and TimeText deciding whether a stored field is shown as it is or escaped. No
 * state is kept between calls: the returned string is the whole result.
 */
#include "tarn_registry/report_format.h"

#include <utility>
#include <vector>

#include "tarn_licence/payload.h"
#include "tarn_registry/json_object.h"
#include "tarn_registry/licence_rules.h"
#include "tarn_registry/store_fields.h"
#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

// A label in double quotes, for people. Labels are printable UTF-8, shown
// as they are; one that is not (from a store edited by hand, or enrolled
// before the label rules grew) has every byte but printable ASCII escaped.
std::string Quoted(std::string_view label) {
  if (LabelProblem(label)) return utils::QuoteForMessage(label);
  std::string out = "\"";
  for (char c : label) {
    // Unsigned, as a plain char may be signed and the bytes of a non-ASCII UTF-8 letter, 0x80 and
    // up, would then be negative, fall below 0x20 and be escaped.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      utils::AppendHex(out, b);
      continue;
    }
    // The backslash is doubled so that a label holding the four characters \x07 does not read like
    // an escaped control byte; a"b comes out as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Whether every entry of the ","-joined `joined` passes `known`.
bool AllKnown(std::string_view joined, bool (*known)(std::string_view)) {
  // A single unknown entry has the callers quote the whole list, not that entry alone.
  for (std::string_view entry : SplitList(joined)) {
    if (!known(entry)) return false;
  }
  return true;
}

// A field read from a store, for text output: as it is when it has the form
// the registry writes, so that ordinary output stays as it was; else quoted
// with every odd byte escaped, since a store edited by hand may hold
// anything, terminal commands included.
std::string StoreText(std::string_view field, bool of_its_form) {
  return of_its_form ? std::string(field) : utils::QuoteForMessage(field);
}

std::string TimeText(std::string_view time) {
  return StoreText(time, IsStoreTime(time));
}

std::string NameList(ElementSet set) {
  std::string text;
  for (std::string_view name : ElementNames(set)) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

std::string LabelList(const std::vector<std::string>& labels) {
  std::string text;
  for (size_t i = 0; i < labels.size(); ++i) {
    // The last label follows " and ", the earlier ones a comma: three labels read "a", "b" and
    // "c", two read "a" and "b".
    if (i > 0) text += i + 1 == labels.size() ? " and " : ", ";
    text += Quoted(labels[i]);
  }
  return text;
}

std::string SourceText(const Source& source) {
  return (source.from_stdin ? "line " : "argument ") +
         std::to_string(source.index) + ": ";
}

std::string TextOfCode(const CodeReport& r) {
  const Decision& d = r.outcome.decision;
  std::string out = SourceText(r.source);
  // Only an enrolment brings a label of its own; a check prints the one it finds, further down.
  if (r.enroll) out += Quoted(r.label) + ": ";
  if (r.unopened) {
    return out + "unopened: " + *r.unopened + "\n";
  }
  out += VerdictName(d.verdict);
  auto matched = [&] { return " (matched " + NameList(d.matched) + ")"; };
  // Empty when no label shares an element, so the cases can append it untested. The return type is
  // spelled out because one return gives a literal and the other a string.
  auto sharing = [&]() -> std::string {
    if (d.sharing_labels.empty()) return "";
    return "; shares an element with " + LabelList(d.sharing_labels);
  };
  switch (d.verdict) {
    case Verdict::kNew:
      out += ": recorded";
      break;
    case Verdict::kSeen:
      out += matched() + sharing() + ": recorded";
      break;
    case Verdict::kKnown:
      // Reads the machine without a test, so a known verdict has to come with one.
      out += " as " + Quoted(d.machine->label) + matched();
      if (!d.other_labels.empty()) {
        out += ", also enrolled as " + LabelList(d.other_labels);
      }
      out += sharing();
      break;
    case Verdict::kUnknown:
      break;
    case Verdict::kConflict:
      out += ": the machine is enrolled as " + LabelList(d.other_labels) +
             matched() + sharing();
      if (r.outcome.recorded) {
        out += d.write == Write::kReplace
                   ? "; recorded as a duplicate, the label moved"
                   : "; recorded as a duplicate";
      } else {
        out += "; refused";
      }
      break;
    case Verdict::kLabelTaken:
      out += ": the label holds another machine";
      out += r.outcome.recorded ? "; replaced" : "; refused";
      break;
    case Verdict::kAmbiguous: {
      // A copy, since a check puts the label of the decision's machine in front. An enrolment
      // lists the other labels alone and does not touch that machine.
      std::vector<std::string> labels = d.other_labels;
      if (!r.enroll) labels.insert(labels.begin(), d.machine->label);
      out += ": the code matches two different machines, among them " +
             LabelList(labels) + " (a clone?); refused";
      break;
    }
    case Verdict::kNoIdentity:
      out += ": no element identifies a machine; refused";
      break;
  }
  // Refusals can get this too, since Enroll finds the changes even when it writes nothing.
  if (r.outcome.changed != 0 && d.verdict != Verdict::kNew) {
    out += "; changed: " + NameList(r.outcome.changed);
  }
  // An opened code ends with this line whatever the verdict: the four elements joined by "^" and
  // quoted as one text.
  const Elements& e = r.received.elements;
  out += "\n  machine code: " +
         utils::QuoteForMessage(e.product_id + "^" + e.hardware_address + "^" +
                                e.internal_address + "^" + e.external_address) +
         " under key file " + utils::QuoteForMessage(r.received.key_file) +
         "\n";
  return out;
}

std::string JsonOfCode(const CodeReport& r) {
  const Decision& d = r.outcome.decision;
  JsonObject json;
  json.Bytes("source", !r.source.name.empty() ? r.source.name
                       : r.source.from_stdin  ? "stdin"
                                              : "argument")
      .Int("index", static_cast<int64_t>(r.source.index));
  // A refused line leaves the label unset, an enrolment gives the label asked for, and a check
  // that of the machine in its decision, if there is one.
  std::optional<std::string> label;
  if (r.refused_line) {
    // A refused label may be no UTF-8 at all; the line shows it.
  } else if (r.enroll) {
    label = r.label;
  } else if (d.machine) {
    label = d.machine->label;
  }
  json.OptionalUtf8("label", label);
  // Refused is tested first, because a refused line is expected to have unopened set as well: the
  // line itself is written only in that branch below.
  json.Bytes("verdict", r.refused_line ? "refused"
                        : r.unopened   ? "unopened"
                                       : VerdictName(d.verdict));
  if (r.enroll) json.Bool("recorded", r.outcome.recorded);
  json.Names("matched", ElementNames(r.unopened ? 0 : d.matched));
  json.Names("changed", ElementNames(r.unopened ? 0 : r.outcome.changed));
  std::optional<std::string> other;
  if (!r.unopened && !d.other_labels.empty()) other = d.other_labels.front();
  json.OptionalUtf8("other_label", other);
  if (r.unopened) {
    // Keys that an opened code fills are written here as null or empty arrays, so a reader finds
    // key_file, warnings and other_labels on either kind of line.
    json.Raw("key_file", "null").Bytes("reason", *r.unopened);
    for (const char* name : {"product_id", "hardware_address",
                             "internal_address", "external_address"}) {
      json.Raw(name, "null");
    }
    json.Raw("warnings", "[]").Raw("other_labels", "[]");
    if (r.refused_line) json.Bytes("line", *r.refused_line);
    return std::move(json).Line();
  }
  json.Bytes("key_file", r.received.key_file)
      .Raw("reason", "null")
      .Elements(r.received.elements)
      .Names("warnings", SplitList(r.received.warnings));
  // Last, as it came later than the others.
  std::vector<std::string_view> others(d.other_labels.begin(),
                                       d.other_labels.end());
  // The sharing labels follow the others with no mark between. With others {b} and sharing {c}
  // this gives b, c; with sharing {c} alone it gives c while other_label stays unset. The views
  // point into the report, which outlives the Line call.
  others.insert(others.end(), d.sharing_labels.begin(), d.sharing_labels.end());
  json.Utf8s("other_labels", others);
  return std::move(json).Line();
}

// A missing value is the bare (none), which a stored value of that very text, being quoted, cannot
// be taken for.
std::string IdentityText(const std::optional<std::string>& value) {
  return value ? utils::QuoteForMessage(*value) : "(none)";
}

}  // namespace

std::string FormatCode(const CodeReport& report, bool json) {
  if (json) return JsonOfCode(report);
  // In text a refused line gives an empty string, so a caller that wants it shown must do that
  // itself; the JSON form does carry it.
  return report.refused_line ? std::string() : TextOfCode(report);
}

std::string FormatMachine(const MachineRow& machine,
                          const std::optional<ObservationRow>& last,
                          std::optional<size_t> observations, bool json) {
  if (json) {
    JsonObject object;
    object.Utf8("label", machine.label)
        .OptionalBytes("product_id", machine.identity.product_id)
        .OptionalBytes("hardware_address", machine.identity.hardware_address)
        .Bytes("enrolled_at", machine.enrolled_at);
    if (last) {
      object.Bytes("last_seen", last->observed_at)
          .Bytes("key_file", last->key_file)
          .Bytes("internal_address", last->elements.internal_address)
          .Bytes("external_address", last->elements.external_address);
    }
    if (observations) {
      object.Int("observations", static_cast<int64_t>(*observations));
    }
    return std::move(object).Line();
  }
  // The names below are padded to 20 columns so that the values line up; a new line needs the same
  // width.
  std::string out = Quoted(machine.label) + "\n";
  out +=
      "  product id:       " + IdentityText(machine.identity.product_id) + "\n";
  out +=
      "  hardware address: " + IdentityText(machine.identity.hardware_address) +
      "\n";
  out += "  enrolled:         " + TimeText(machine.enrolled_at) + "\n";
  if (last) {
    out += "  last seen:        " + TimeText(last->observed_at) +
           " under key file " + utils::QuoteForMessage(last->key_file) + "\n";
    out += "  internal address: " +
           utils::QuoteForMessage(last->elements.internal_address) + "\n";
    out += "  external address: " +
           utils::QuoteForMessage(last->elements.external_address) + "\n";
  }
  // Tests whether a count was given, not its value, so a count of 0 is printed.
  if (observations) {
    out += "  observations:     " + std::to_string(*observations) + "\n";
  }
  return out;
}

std::string FormatObservation(std::string_view label, const ObservationRow& o,
                              bool json) {
  if (json) {
    return std::move(JsonObject()
                         .Utf8("label", label)
                         .Bytes("observed_at", o.observed_at)
                         .Bytes("event", o.event)
                         .Names("changed", SplitList(o.changed))
                         .Bytes("key_file", o.key_file)
                         .Bytes("code", o.code)
                         .Elements(o.elements)
                         .Names("warnings", SplitList(o.warnings)))
        .Line();
  }
  // The text form carries neither the label nor the code as received; both are in the JSON only.
  std::string out = TimeText(o.observed_at) + " " +
                    StoreText(o.event, IsEvent(o.event)) + " under key file " +
                    utils::QuoteForMessage(o.key_file) + "\n";
  const Elements& e = o.elements;
  out += "  machine code: " +
         utils::QuoteForMessage(e.product_id + "^" + e.hardware_address + "^" +
                                e.internal_address + "^" + e.external_address) +
         "\n";
  if (!o.changed.empty()) {
    out += "  changed: " +
           StoreText(o.changed, AllKnown(o.changed, IsElementName)) + "\n";
  }
  if (!o.warnings.empty()) {
    out += "  warnings: " +
           StoreText(o.warnings, AllKnown(o.warnings, IsWarningId)) + "\n";
  }
  return out;
}

std::string FormatGroup(const SharedGroup& group, bool json) {
  std::vector<std::string> labels;
  for (const MachineRow& machine : group.machines) {
    labels.push_back(machine.label);
  }
  if (json) {
    // Built by hand for Raw, which is given finished JSON: each label has to go through JsonUtf8
    // first.
    std::string list = "[";
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) list += ',';
      list += JsonUtf8(labels[i]);
    }
    list += ']';
    auto values = [](const std::vector<std::string>& texts) {
      std::string array = "[";
      for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) array += ',';
        array += JsonBytes(texts[i]);
      }
      return array + "]";
    };
    return std::move(JsonObject()
                         .Raw("labels", list)
                         .Raw("shared_product_ids", values(group.product_ids))
                         .Raw("shared_hardware_addresses",
                              values(group.hardware_addresses)))
        .Line();
  }
  std::string out = LabelList(labels) + " share";
  // Used by both loops, so only the first value follows a bare space: with one product id and one
  // address the line reads "share product id ..., hardware address ...".
  std::string_view separator = " ";
  for (const std::string& id : group.product_ids) {
    out += std::string(separator) + "product id " + utils::QuoteForMessage(id);
    separator = ", ";
  }
  for (const std::string& address : group.hardware_addresses) {
    out += std::string(separator) + "hardware address " +
           utils::QuoteForMessage(address);
    separator = ", ";
  }
  return out + "\n";
}

std::string FormatLicence(const LicenceRow& l, std::string_view now,
                          bool json) {
  // The state depends on the time passed in, so one row can read differently at another time.
  const std::string_view state = LicenceStateName(LicenceStateAt(l, now));
  if (json) {
    return std::move(JsonObject()
                         .Bytes("id", l.licence_id)
                         .Utf8("label", l.label)
                         .Utf8("product", l.product)
                         .Bytes("issued", l.issued_at)
                         .OptionalBytes("expires", l.expires_at)
                         .Bytes("state", state))
        .Line();
  }
  // The id is shown plain only as 32 lowercase hex digits; anything else is quoted.
  std::string out =
      StoreText(l.licence_id, licence::IsLowerHex(l.licence_id, 32)) + " " +
      Quoted(l.label) + " " + Quoted(l.product) + ": " + std::string(state) +
      ", issued " + TimeText(l.issued_at);
  out += l.expires_at ? ", expires " + TimeText(*l.expires_at)
                      : std::string(", perpetual");
  return out + "\n";
}

std::string FormatIssued(const LicenceRow& l) {
  // Gives not_before as the start, where FormatLicence gives the time of issue.
  std::string out = "issued licence " + l.licence_id + " for " +
                    Quoted(l.product) + " to " + Quoted(l.label) +
                    ", valid from " + TimeText(l.not_before);
  out += l.expires_at ? " until " + TimeText(*l.expires_at)
                      : std::string(", perpetual");
  return out + "\n";
}

std::string FormatToken(const TokenRow& row, bool json) {
  if (json) {
    // The revocation field is set for each token here, while the text form mentions it only when
    // there is one.
    JsonObject object;
    object.Utf8("name", row.name)
        .Utf8s("scopes", SplitList(row.scopes))
        .Utf8("created_at", row.created_at)
        .OptionalUtf8("revoked_at", row.revoked_at);
    return std::move(object).Line();
  }
  // The parentheses matter: + binds tighter than ?:, so without them everything before the
  // question mark would be taken as the condition.
  return row.name + " " + row.scopes + " created " + row.created_at +
         (row.revoked_at ? " revoked " + *row.revoked_at : "") + "\n";
}

std::string FormatAudit(const AuditRow& row, bool json) {
  if (json) {
    JsonObject object;
    object.Int("id", row.id)
        .Utf8("at", row.at)
        .Utf8("action", row.action)
        .Bytes("subject", row.subject)
        .Bytes("detail", row.detail)
        .Utf8("token", row.token_name)
        .Utf8("remote", row.remote)
        .Utf8("request_id", row.request_id);
    return std::move(object).Line();
  }
  // Subject and detail are handled as raw bytes, through Bytes above and quoted here. An empty
  // detail is left out of the text but is still passed to the JSON.
  return row.at + " " + row.action + " " + utils::QuoteForMessage(row.subject) +
         (row.detail.empty() ? "" : " " + utils::QuoteForMessage(row.detail)) +
         " token " + row.token_name + " from " + row.remote + " request " +
         row.request_id + "\n";
}

}  // namespace tarn::registry
