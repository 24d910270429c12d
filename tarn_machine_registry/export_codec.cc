/*
 * Turns the registry's rows into lines of JSON and such lines back into rows, one object a line,
 * told apart by its "type". Reading has two ways: ParseExportLine tries a strict scanner that
 * knows only the exact text the export writes, and gives any line it declines to the JSON reader,
 * whose row or error is final. The scanner takes machines and observations; licences always go
 * through the JSON reader, which also holds them against their own file. The functions share no
 * state, but the key order in the Export functions and in the scanner's literals must stay the
 * same, or lines lose the quick way.
 */
#include "tarn_machine_registry/export_codec.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "tarn_licence/armour.h"
#include "tarn_licence/payload.h"
#include "tarn_licence/utc_time.h"
#include "tarn_registry/decision.h"
#include "tarn_registry/json_object.h"
#include "tarn_registry/store_fields.h"
#include "utils/base/json_string.h"
#include "utils/base/strings.h"

namespace tarn::registry_tool {
namespace {

using registry::IsElementName;
using registry::IsEvent;
using registry::IsStoreTime;
using registry::IsWarningId;
using registry::JsonObject;
using registry::MachineRow;
using registry::ObservationRow;
using registry::SplitList;

// Bytes from a JSON string in which every character stands for one byte.
std::optional<std::string> Latin1(const std::string& utf8) {
  std::string bytes;
  bytes.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      bytes += static_cast<char>(b);
    } else if ((b == 0xc2 || b == 0xc3) && i + 1 < utf8.size()) {
      auto next = static_cast<unsigned char>(utf8[++i]);
      if ((next & 0xc0) != 0x80) return std::nullopt;
      // In UTF-8, c2 and c3 are the only lead bytes for U+0080 to U+00FF, so two bits of the lead
      // and six of the next byte make the result. U+00E9 comes as c3 a9: (c3 & 03) << 6 is c0, a9
      // & 3f is 29, together e9.
      bytes += static_cast<char>(((b & 0x03) << 6) | (next & 0x3f));
    } else {
      return std::nullopt;
    }
  }
  return bytes;
}

using nlohmann::json;

utils::ErrorValue Malformed(std::string what) {
  return utils::ErrorValue{std::move(what)};
}

// A missing key, a null and a value of another type all give the same error; a string with a
// character that fits no single byte gives its own.
std::expected<std::string, utils::ErrorValue> BytesField(const json& object,
                                                         const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return std::unexpected(
        Malformed(std::string("\"") + name + "\" is missing or not a string"));
  }
  auto bytes = Latin1(it->get_ref<const std::string&>());
  if (!bytes) {
    return std::unexpected(Malformed(std::string("\"") + name +
                                     "\" holds a character above U+00FF"));
  }
  return *bytes;
}

// Null succeeds with an empty optional, but a missing key is still an error from BytesField, so
// that a line that lost a field is not taken for one without a value.
std::expected<std::optional<std::string>, utils::ErrorValue> OptionalBytesField(
    const json& object, const char* name) {
  auto it = object.find(name);
  if (it != object.end() && it->is_null()) return std::nullopt;
  return BytesField(object, name);
}

// The highest id an import takes: every JSON reader keeps it exact, and the
// stores, which number on from the highest id, stay far from overflowing.
constexpr uint64_t kMaxId = uint64_t{1} << 53;

// Negative numbers and those with a fraction or exponent are not unsigned to the parser, so -1 and
// 5.0 are refused as 0 is.
std::expected<int64_t, utils::ErrorValue> IdField(const json& object,
                                                  const char* name) {
  auto it = object.find(name);
  // The parser keeps every integer from 0 up as unsigned.
  if (it == object.end() || !it->is_number_unsigned() ||
      it->get<uint64_t>() == 0) {
    return std::unexpected(Malformed(std::string("\"") + name +
                                     "\" is missing or not a positive id"));
  }
  const uint64_t id = it->get<uint64_t>();
  // Checked before the cast, which therefore cannot change the value: 9007199254740992 passes,
  // 9007199254740993 does not.
  if (id > kMaxId) {
    return std::unexpected(Malformed(
        std::string("\"") + name + "\" is " + std::to_string(id) +
        ", outside the ids from 1 to " + std::to_string(kMaxId) + " (2^53)"));
  }
  return static_cast<int64_t>(id);
}

// Joins an array of names with commas, the form in which the row holds them and which
// ExportObservation splits again: ["a","b"] becomes a,b if `known` accepts both, and an empty
// array becomes an empty string. Order and repeats are kept; one unknown name refuses the whole
// field.
std::expected<std::string, utils::ErrorValue> NamesField(
    const json& object, const char* name, bool (*known)(std::string_view)) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_array()) {
    return std::unexpected(
        Malformed(std::string("\"") + name + "\" is missing or not an array"));
  }
  std::string joined;
  for (const json& entry : *it) {
    if (!entry.is_string()) {
      return std::unexpected(
          Malformed(std::string("\"") + name + "\" holds an odd entry"));
    }
    const std::string& text = entry.get_ref<const std::string&>();
    if (!known(text)) {
      return std::unexpected(
          Malformed(std::string("\"") + name +
                    "\" holds an odd entry: " + utils::QuoteForMessage(text)));
    }
    if (!joined.empty()) joined += ',';
    joined += text;
  }
  return joined;
}

// A time as the stores write it; any other text is refused, so that what an
// import brings sorts and prints as what the registry writes.
std::expected<std::string, utils::ErrorValue> TimeField(const json& object,
                                                        const char* name) {
  TARN_ASSIGN_OR_RETURN(std::string time, BytesField(object, name));
  if (!IsStoreTime(time)) {
    return std::unexpected(
        Malformed(std::string("\"") + name +
                  "\" is not a time in UTC as the registry writes it "
                  "(YYYY-MM-DDTHH:MM:SSZ)"));
  }
  return time;
}

// As with OptionalBytesField, only a written null means no time; a missing key falls through to
// TimeField and its error.
std::expected<std::optional<std::string>, utils::ErrorValue> OptionalTimeField(
    const json& object, const char* name) {
  auto it = object.find(name);
  if (it != object.end() && it->is_null()) return std::nullopt;
  return TimeField(object, name);
}

// For text that is UTF-8 in the row too: it is taken as it stands, without Latin1, so characters
// above U+00FF are allowed here. The JSON parser has already refused ill-formed UTF-8.
std::expected<std::string, utils::ErrorValue> Utf8Field(const json& object,
                                                        const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return std::unexpected(
        Malformed(std::string("\"") + name + "\" is missing or not a string"));
  }
  return it->get<std::string>();
}

// Reads every field first, then parses the armoured "file" and compares the fields with its
// payload. machine_id and revoked_at are not part of that comparison. The comparison is also what
// limits "match" to "all" or "any", as BytesField takes any text.
std::expected<registry::LicenceRow, utils::ErrorValue> ParseLicence(
    const json& object) {
  registry::LicenceRow l;
  TARN_ASSIGN_OR_RETURN(l.licence_id, BytesField(object, "id"));
  // A missing key enters the branch on purpose, so that IdField reports it; only a written null
  // leaves the licence without a machine.
  if (auto it = object.find("machine_id");
      it == object.end() || !it->is_null()) {
    TARN_ASSIGN_OR_RETURN(l.machine_id, IdField(object, "machine_id"));
  }
  TARN_ASSIGN_OR_RETURN(l.label, Utf8Field(object, "label"));
  TARN_ASSIGN_OR_RETURN(l.product, Utf8Field(object, "product"));
  TARN_ASSIGN_OR_RETURN(l.features, Utf8Field(object, "features"));
  TARN_ASSIGN_OR_RETURN(l.issued_at, TimeField(object, "issued_at"));
  TARN_ASSIGN_OR_RETURN(l.not_before, TimeField(object, "not_before"));
  TARN_ASSIGN_OR_RETURN(l.expires_at, OptionalTimeField(object, "expires_at"));
  TARN_ASSIGN_OR_RETURN(l.match, BytesField(object, "match"));
  TARN_ASSIGN_OR_RETURN(l.key_id, BytesField(object, "key_id"));
  TARN_ASSIGN_OR_RETURN(l.revoked_at, OptionalTimeField(object, "revoked_at"));
  TARN_ASSIGN_OR_RETURN(l.file, BytesField(object, "file"));
  // The fields are what the file says, so that list and show agree.
  auto armoured = licence::ParseArmour(licence::ArmourKind::kLicence, l.file);
  if (!armoured) {
    return std::unexpected(
        Malformed("\"file\" is no licence: " + armoured.error().message));
  }
  auto payload = licence::ParseLicencePayload(armoured->payload);
  if (!payload) {
    return std::unexpected(
        Malformed("\"file\" is no licence: " + payload.error().message));
  }
  const licence::Licence& p = *payload;
  auto time = [](int64_t t) { return licence::FormatTime(t).value_or(""); };
  // Kept optional, so that a licence without an expiry equals only a null "expires_at", and one
  // with an expiry only the same time.
  const std::optional<std::string> expires =
      p.expires_at ? std::optional(time(*p.expires_at)) : std::nullopt;
  const struct {
    const char* name;
    bool same;
  } fields[] = {
      {"id", l.licence_id == p.licence_id},
      {"label", l.label == p.label},
      {"product", l.product == p.product},
      {"features", l.features == licence::WriteFeatures(p.features)},
      {"issued_at", l.issued_at == time(p.issued_at)},
      {"not_before", l.not_before == time(p.not_before)},
      {"expires_at", l.expires_at == expires},
      {"match",
       l.match == (p.match == licence::MatchPolicy::kAll ? "all" : "any")},
      {"key_id", l.key_id == p.key_id},
  };
  // The error names the first difference in the table's order; later ones are not mentioned.
  for (const auto& field : fields) {
    if (!field.same) {
      return std::unexpected(Malformed(std::string("\"") + field.name +
                                       "\" is not what its \"file\" says"));
    }
  }
  return l;
}

// Reads a line in exactly the form the export writes, its strings plain
// (printable ASCII, no escape): nearly every line of an export, read without
// building a JSON document, which is most of an import's time otherwise.
// Whatever else it meets it leaves to the JSON reader, which gives the same
// row for a line this reads and says what is wrong with the others.
class CanonicalLine {
 public:
  // Keeps a view, not a copy: the line must outlive the reader. Each method moves the view past
  // what it read. After a failure the output may be half filled and, in Names, the view half
  // moved, so the caller must drop the row.
  explicit CanonicalLine(std::string_view line) : rest_(line) {}

  // Does not move on a mismatch; OptionalString, Names and the choice of row type rely on this to
  // try something else at the same place.
  bool Literal(std::string_view text) {
    if (!rest_.starts_with(text)) return false;
    rest_.remove_prefix(text.size());
    return true;
  }
  // A string of bytes as the export escapes them (utils::ReadJsonByteEscape);
  // a label only plain, since LabelProblem refuses what its escapes stand
  // for and a label above ASCII is UTF-8 that the JSON reader checks.
  bool String(std::string& out, bool escapes = true) {
    if (rest_.empty() || rest_[0] != '"') return false;
    out.clear();
    size_t i = 1;
    for (;;) {
      // Copies whole runs of plain characters at once and stops at the first byte that is not
      // plain: the closing quote, a backslash, or something this reader leaves to the other one.
      const size_t run = utils::JsonPlainPrefix(rest_.substr(i));
      out.append(rest_.data() + i, run);
      i += run;
      if (i == rest_.size()) return false;
      if (rest_[i] == '"') break;
      if (rest_[i] != '\\' || !escapes || i + 1 == rest_.size()) return false;
      const auto escape = utils::ReadJsonByteEscape(rest_.substr(i + 1));
      if (!escape) return false;
      out += escape->byte;
      // The escape's length does not count its backslash, hence the 1: with a length of 5, i moves
      // on by 6.
      i += 1 + escape->length;
    }
    // The view moves only here, past the closing quote, so a string that fails leaves it where it
    // was.
    rest_.remove_prefix(i + 1);
    return true;
  }
  bool OptionalString(std::optional<std::string>& out) {
    if (Literal("null")) {
      out.reset();
      return true;
    }
    // A quoted "null" begins with a quote, fails the literal above and is read as ordinary text.
    return String(out.emplace());
  }
  // 1 to 2^53, written as the export writes it.
  bool Id(int64_t& out) {
    size_t digits = 0;
    uint64_t value = 0;
    // 2^53 has 16 digits. Reading up to 17 cannot overflow 64 bits, and 17 digits without a
    // leading zero are at least 10^16, so the check on kMaxId refuses every longer number by its
    // first 17.
    while (digits < rest_.size() && digits < 17 && rest_[digits] >= '0' &&
           rest_[digits] <= '9') {
      value = value * 10 + static_cast<uint64_t>(rest_[digits] - '0');
      ++digits;
    }
    // A leading zero covers both the id 0 and forms like 07, which JSON does not allow.
    if (digits == 0 || rest_[0] == '0' || value > kMaxId) return false;
    rest_.remove_prefix(digits);
    out = static_cast<int64_t>(value);
    return true;
  }
  bool Names(std::string& out, bool (*known)(std::string_view)) {
    if (!Literal("[")) return false;
    out.clear();
    if (Literal("]")) return true;
    std::string name;
    do {
      // After a comma another string must follow, so ["a",] fails here. The joined result is the
      // same as NamesField gives.
      if (!String(name) || !known(name)) return false;
      if (!out.empty()) out += ',';
      out += name;
    } while (Literal(","));
    return Literal("]");
  }
  // The closing brace must be all that is left; even a trailing space sends the line to the JSON
  // reader.
  bool End() const { return rest_ == "}"; }

 private:
  std::string_view rest_;
};

// No row here is not an error, only a line left to ParseExportLineAsJson. The checks on times,
// events, labels and names repeat that reader's; one left out here would let in rows that it
// refuses.
std::optional<ExportRow> ParseCanonicalLine(std::string_view line) {
  CanonicalLine in(line);
  if (in.Literal(R"({"type":"observation","id":)")) {
    ObservationRow o;
    registry::Elements& e = o.elements;
    // The chain runs from left to right and each step starts where the last one stopped, so its
    // order is the order of keys in ExportObservation, with the four elements between "code" and
    // "key_file".
    if (in.Id(o.id) && in.Literal(R"(,"machine_id":)") && in.Id(o.machine_id) &&
        in.Literal(R"(,"observed_at":)") && in.String(o.observed_at) &&
        IsStoreTime(o.observed_at) && in.Literal(R"(,"event":)") &&
        in.String(o.event) && IsEvent(o.event) && in.Literal(R"(,"code":)") &&
        in.String(o.code) && in.Literal(R"(,"product_id":)") &&
        in.String(e.product_id) && in.Literal(R"(,"hardware_address":)") &&
        in.String(e.hardware_address) &&
        in.Literal(R"(,"internal_address":)") &&
        in.String(e.internal_address) &&
        in.Literal(R"(,"external_address":)") &&
        in.String(e.external_address) && in.Literal(R"(,"key_file":)") &&
        in.String(o.key_file) && in.Literal(R"(,"warnings":)") &&
        in.Names(o.warnings, IsWarningId) && in.Literal(R"(,"changed":)") &&
        in.Names(o.changed, IsElementName) && in.End()) {
      return o;
    }
    // The view has moved past the start of the line, so no other row type can be tried.
    return std::nullopt;
  }
  if (in.Literal(R"({"type":"machine","id":)")) {
    MachineRow m;
    if (in.Id(m.id) && in.Literal(R"(,"label":)") &&
        in.String(m.label, /*escapes=*/false) &&
        !registry::LabelProblem(m.label) && in.Literal(R"(,"product_id":)") &&
        in.OptionalString(m.identity.product_id) &&
        in.Literal(R"(,"hardware_address":)") &&
        in.OptionalString(m.identity.hardware_address) &&
        in.Literal(R"(,"enrolled_at":)") && in.String(m.enrolled_at) &&
        IsStoreTime(m.enrolled_at) && in.End()) {
      return m;
    }
  }
  return std::nullopt;
}

}  // namespace

// Label, product and features are written as UTF-8 and the other strings as bytes. ParseLicence
// reads them with the same split, so a field must change its kind in both places.
std::string ExportLicence(const registry::LicenceRow& l) {
  JsonObject object;
  object.Bytes("type", "licence").Bytes("id", l.licence_id);
  if (l.machine_id) {
    object.Int("machine_id", *l.machine_id);
  } else {
    // Written out rather than left off, because ParseLicence refuses a line without the key.
    object.Raw("machine_id", "null");
  }
  return std::move(object.Utf8("label", l.label)
                       .Utf8("product", l.product)
                       .Utf8("features", l.features)
                       .Bytes("issued_at", l.issued_at)
                       .Bytes("not_before", l.not_before)
                       .OptionalBytes("expires_at", l.expires_at)
                       .Bytes("match", l.match)
                       .Bytes("key_id", l.key_id)
                       .OptionalBytes("revoked_at", l.revoked_at)
                       .Bytes("file", l.file))
      .Line();
}

// ParseCanonicalLine spells out these keys in this order; a key added, renamed or moved here must
// be changed there too, or every machine line takes the slower way.
std::string ExportMachine(const MachineRow& m) {
  return std::move(
             JsonObject()
                 .Bytes("type", "machine")
                 .Int("id", m.id)
                 .Utf8("label", m.label)
                 .OptionalBytes("product_id", m.identity.product_id)
                 .OptionalBytes("hardware_address", m.identity.hardware_address)
                 .Bytes("enrolled_at", m.enrolled_at))
      .Line();
}

// The row's comma-joined warnings and changed names go out as arrays; NamesField and
// CanonicalLine::Names join them again.
std::string ExportObservation(const ObservationRow& o) {
  return std::move(JsonObject()
                       .Bytes("type", "observation")
                       .Int("id", o.id)
                       .Int("machine_id", o.machine_id)
                       .Bytes("observed_at", o.observed_at)
                       .Bytes("event", o.event)
                       .Bytes("code", o.code)
                       .Elements(o.elements)
                       .Bytes("key_file", o.key_file)
                       .Names("warnings", SplitList(o.warnings))
                       .Names("changed", SplitList(o.changed)))
      .Line();
}

std::expected<ExportRow, utils::ErrorValue> ParseExportLine(
    std::string_view line) {
  if (std::optional<ExportRow> row = ParseCanonicalLine(line)) {
    return std::move(*row);
  }
  return ParseExportLineAsJson(line);
}

std::expected<ExportRow, utils::ErrorValue> ParseExportLineAsJson(
    std::string_view line) {
  // With exceptions off, bad JSON comes back as a discarded value, caught below together with
  // valid JSON that is no object, such as an array.
  json object = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded() || !object.is_object()) {
    return std::unexpected(Malformed("not a JSON object"));
  }
  TARN_ASSIGN_OR_RETURN(const std::string type, BytesField(object, "type"));
  // Must come before the id is read: a licence's id is a string, which IdField would refuse. Keys
  // that no reader asks for are ignored, in any type of row.
  if (type == "licence") return ParseLicence(object);
  TARN_ASSIGN_OR_RETURN(const int64_t id, IdField(object, "id"));
  if (type == "machine") {
    auto label = object.find("label");
    if (label == object.end() || !label->is_string()) {
      return std::unexpected(Malformed("\"label\" is missing or not a string"));
    }
    // The label goes into the row as the UTF-8 it is, not through Latin1, to match ExportMachine.
    const std::string& text = label->get_ref<const std::string&>();
    if (auto problem = registry::LabelProblem(text)) {
      return std::unexpected(Malformed(*problem));
    }
    // The identity and the enrolment time start empty and are filled below; a null address or
    // product stays unset.
    MachineRow m{id, text, {}, {}};
    TARN_ASSIGN_OR_RETURN(m.identity.product_id,
                          OptionalBytesField(object, "product_id"));
    TARN_ASSIGN_OR_RETURN(m.identity.hardware_address,
                          OptionalBytesField(object, "hardware_address"));
    TARN_ASSIGN_OR_RETURN(m.enrolled_at, TimeField(object, "enrolled_at"));
    return m;
  }
  if (type == "observation") {
    ObservationRow o;
    o.id = id;
    TARN_ASSIGN_OR_RETURN(o.machine_id, IdField(object, "machine_id"));
    TARN_ASSIGN_OR_RETURN(o.observed_at, TimeField(object, "observed_at"));
    TARN_ASSIGN_OR_RETURN(o.event, BytesField(object, "event"));
    TARN_ASSIGN_OR_RETURN(o.code, BytesField(object, "code"));
    registry::Elements& e = o.elements;
    TARN_ASSIGN_OR_RETURN(e.product_id, BytesField(object, "product_id"));
    TARN_ASSIGN_OR_RETURN(e.hardware_address,
                          BytesField(object, "hardware_address"));
    TARN_ASSIGN_OR_RETURN(e.internal_address,
                          BytesField(object, "internal_address"));
    TARN_ASSIGN_OR_RETURN(e.external_address,
                          BytesField(object, "external_address"));
    TARN_ASSIGN_OR_RETURN(o.key_file, BytesField(object, "key_file"));
    TARN_ASSIGN_OR_RETURN(o.warnings,
                          NamesField(object, "warnings", IsWarningId));
    TARN_ASSIGN_OR_RETURN(o.changed,
                          NamesField(object, "changed", IsElementName));
    if (!IsEvent(o.event)) {
      return std::unexpected(Malformed("\"event\" is none of the known ones"));
    }
    return o;
  }
  return std::unexpected(
      Malformed("\"type\" is neither machine nor observation"));
}

}  // namespace tarn::registry_tool
