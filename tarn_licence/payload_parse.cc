/*
 * Turns payload bytes into a Licence or a Revocations, or into an error. A Reader walks the text
 * once with a cursor while ReadLicence or ReadRevocations tells it which literal or value comes
 * next; these two settle shape and order. The public functions then hand the result to
 * CheckLicence or CheckRevocations for the value rules, and last write it again and compare it
 * with the input. Errors from these stages pass through PayloadError, which gives them one prefix
 * and one kind.
 */
#include "tarn_licence/payload.h"
#include "tarn_licence/utc_time.h"
#include "utils/base/json_string.h"
#include "utils/base/strings.h"

namespace tarn::licence {
namespace {

utils::ErrorValue MemberError(std::string_view member,
                              std::string_view problem) {
  return utils::ErrorValue{
      "member \"" + std::string(member) + "\": " + std::string(problem),
      utils::ErrorKind::kCorrupt};
}

// Reads the canonical form front to back; every step either takes exactly
// what it expects or fails, so nothing is skipped or read twice. By hand: a
// JSON parser takes what the canonical form refuses (spaces, members in
// another order, a member twice, keeping the last) and would read it first.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The cursor moves only on a match, so a failed Take may be followed by a try for another
  // literal at the same place. At the end of the text substr gives an empty view, and a non-empty
  // literal fails.
  bool Take(std::string_view literal) {
    if (text_.substr(at_, literal.size()) != literal) return false;
    at_ += literal.size();
    return true;
  }

  std::expected<void, utils::ErrorValue> Expect(std::string_view literal,
                                                std::string_view what) {
    // A failed Take leaves at_ where the literal should have begun, so the error counts that byte
    // from 1, not the first differing one: after {"format":1, which is 11 bytes, a wrong member is
    // reported at byte 12.
    if (Take(literal)) return {};
    return std::unexpected(utils::ErrorValue{
        "byte " + std::to_string(at_ + 1) + ": expected " + std::string(what),
        utils::ErrorKind::kCorrupt});
  }

  // `"name":`, after a comma unless `first`.
  std::expected<void, utils::ErrorValue> Member(std::string_view name,
                                                bool first = false) {
    // The comma and colon belong to the literal, so a space before the name fails here, while one
    // after the colon is left for the value's reader to refuse.
    std::string literal = first ? "\"" : ",\"";
    literal += name;
    literal += "\":";
    return Expect(literal, "member \"" + std::string(name) + "\"");
  }

  // A JSON string in the writer's escapes only; `member` names it in errors.
  std::expected<std::string, utils::ErrorValue> String(
      std::string_view member) {
    const size_t start = at_;
    if (!Take("\"")) return std::unexpected(MemberError(member, "not a text"));
    std::string out;
    while (true) {
      if (at_ >= text_.size()) {
        return std::unexpected(MemberError(member, "text not closed"));
      }
      const char c = text_[at_++];
      if (c == '"') break;
      if (c != '\\') {
        // Raw control bytes get through here; the comparison at the end of String refuses them.
        out += c;
        continue;
      }
      if (at_ >= text_.size()) {
        return std::unexpected(MemberError(member, "text not closed"));
      }
      const auto escape = utils::ReadJsonByteEscape(text_.substr(at_));
      if (!escape) {
        return std::unexpected(MemberError(member, "not canonical JSON"));
      }
      out += escape->byte;
      at_ += escape->length;
    }
    if (!utils::IsUtf8(out)) {
      return std::unexpected(MemberError(member, "not UTF-8"));
    }
    std::string again;
    utils::AppendJsonString(again, out, utils::JsonHighBytes::kUtf8);
    if (again != text_.substr(start, at_ - start)) {
      return std::unexpected(MemberError(member, "not canonical JSON"));
    }
    return out;
  }

  std::expected<int64_t, utils::ErrorValue> Time(std::string_view member) {
    TARN_ASSIGN_OR_RETURN(std::string text, String(member));
    std::optional<int64_t> seconds = ParseTime(text);
    if (!seconds) {
      return std::unexpected(
          MemberError(member, "not a time YYYY-MM-DDTHH:MM:SSZ"));
    }
    return *seconds;
  }

  std::expected<void, utils::ErrorValue> End() {
    if (at_ == text_.size()) return {};
    return std::unexpected(
        utils::ErrorValue{"byte " + std::to_string(at_ + 1) +
                              ": more after the end of the object",
                          utils::ErrorKind::kCorrupt});
  }

 private:
  // Not owned: the payload must outlive the Reader.
  std::string_view text_;
  size_t at_ = 0;
};

std::expected<Licence, utils::ErrorValue> ReadLicence(Reader& r) {
  Licence l;
  TARN_RETURN_IF_ERROR(r.Expect("{", "\"{\""));
  TARN_RETURN_IF_ERROR(r.Member("format", /*first=*/true));
  // Takes one digit and looks no further: for 1.0 the next Member meets .0 where it wants a comma,
  // and fails there.
  if (!r.Take("1")) {
    return std::unexpected(MemberError("format", "not 1"));
  }
  TARN_RETURN_IF_ERROR(r.Member("licence_id"));
  TARN_ASSIGN_OR_RETURN(l.licence_id, r.String("licence_id"));
  TARN_RETURN_IF_ERROR(r.Member("key_id"));
  TARN_ASSIGN_OR_RETURN(l.key_id, r.String("key_id"));
  TARN_RETURN_IF_ERROR(r.Member("product"));
  TARN_ASSIGN_OR_RETURN(l.product, r.String("product"));
  TARN_RETURN_IF_ERROR(r.Member("label"));
  TARN_ASSIGN_OR_RETURN(l.label, r.String("label"));
  TARN_RETURN_IF_ERROR(r.Member("issued_at"));
  TARN_ASSIGN_OR_RETURN(l.issued_at, r.Time("issued_at"));
  TARN_RETURN_IF_ERROR(r.Member("not_before"));
  TARN_ASSIGN_OR_RETURN(l.not_before, r.Time("not_before"));
  TARN_RETURN_IF_ERROR(r.Member("expires_at"));
  if (!r.Take("null")) {
    TARN_ASSIGN_OR_RETURN(l.expires_at, r.Time("expires_at"));
  }
  TARN_RETURN_IF_ERROR(r.Member("match"));
  TARN_ASSIGN_OR_RETURN(std::string match, r.String("match"));
  if (match != "any" && match != "all") {
    return std::unexpected(MemberError("match", "neither \"any\" nor \"all\""));
  }
  l.match = match == "all" ? MatchPolicy::kAll : MatchPolicy::kAny;

  TARN_RETURN_IF_ERROR(r.Member("identity"));
  TARN_RETURN_IF_ERROR(r.Expect("{", "an object for \"identity\""));
  // Either element may be absent, since a failed Take leaves the cursor alone. An empty {} passes
  // here and is left to CheckLicence.
  if (r.Take("\"product_id\":")) {
    TARN_ASSIGN_OR_RETURN(l.identity.product_id, r.String("product_id"));
  }
  // The comma is wanted only when product_id came before it. If the address comes first,
  // product_id is still unread after it, and the Expect below finds a comma instead of the brace.
  if (r.Take(l.identity.product_id ? ",\"hardware_address\":"
                                   : "\"hardware_address\":")) {
    TARN_ASSIGN_OR_RETURN(l.identity.hardware_address,
                          r.String("hardware_address"));
  }
  TARN_RETURN_IF_ERROR(r.Expect("}", "the end of \"identity\""));

  TARN_RETURN_IF_ERROR(r.Member("features"));
  TARN_RETURN_IF_ERROR(r.Expect("{", "an object for \"features\""));
  if (!r.Take("}")) {
    // Points at the key inside the map, as name itself is moved from; std::map does not move its
    // nodes, so it stays valid while features are added.
    const std::string* previous = nullptr;
    do {
      TARN_ASSIGN_OR_RETURN(std::string name, r.String("features"));
      // Strictly rising names keep out duplicates, so emplace below inserts each time, and the
      // map's order is the order of the text.
      if (previous != nullptr && name <= *previous) {
        return std::unexpected(
            MemberError("features", "names repeated or out of order"));
      }
      TARN_RETURN_IF_ERROR(r.Expect(":", "\":\" after a feature's name"));
      TARN_ASSIGN_OR_RETURN(std::string value, r.String("features"));
      previous =
          &l.features.emplace(std::move(name), std::move(value)).first->first;
    } while (r.Take(","));
    TARN_RETURN_IF_ERROR(r.Expect("}", "the end of \"features\""));
  }
  TARN_RETURN_IF_ERROR(r.Expect("}", "the end of the object"));
  TARN_RETURN_IF_ERROR(r.End());
  return l;
}

std::expected<Revocations, utils::ErrorValue> ReadRevocations(Reader& r) {
  Revocations v;
  TARN_RETURN_IF_ERROR(r.Expect("{", "\"{\""));
  TARN_RETURN_IF_ERROR(r.Member("format", /*first=*/true));
  if (!r.Take("1")) {
    return std::unexpected(MemberError("format", "not 1"));
  }
  TARN_RETURN_IF_ERROR(r.Member("key_id"));
  TARN_ASSIGN_OR_RETURN(v.key_id, r.String("key_id"));
  TARN_RETURN_IF_ERROR(r.Member("issued_at"));
  TARN_ASSIGN_OR_RETURN(v.issued_at, r.Time("issued_at"));
  TARN_RETURN_IF_ERROR(r.Member("revoked"));
  TARN_RETURN_IF_ERROR(r.Expect("[", "a list for \"revoked\""));
  if (!r.Take("]")) {
    // Ids are stored as they come; their form, order and duplicates are for CheckRevocations to
    // judge. A comma must be followed by another text, so a trailing one fails.
    do {
      TARN_ASSIGN_OR_RETURN(std::string id, r.String("revoked"));
      v.revoked.push_back(std::move(id));
    } while (r.Take(","));
    TARN_RETURN_IF_ERROR(r.Expect("]", "the end of \"revoked\""));
  }
  TARN_RETURN_IF_ERROR(r.Expect("}", "the end of the object"));
  TARN_RETURN_IF_ERROR(r.End());
  return v;
}

// Sets the kind again because errors of the Check functions, and the bare one made below, need not
// carry kCorrupt.
utils::ErrorValue PayloadError(utils::ErrorValue error) {
  error.message = "payload: " + error.message;
  error.kind = utils::ErrorKind::kCorrupt;
  return error;
}

}  // namespace

std::expected<Licence, utils::ErrorValue> ParseLicencePayload(
    std::string_view payload) {
  Reader r(payload);
  auto licence = ReadLicence(r);
  if (!licence) return std::unexpected(PayloadError(licence.error()));
  if (auto ok = CheckLicence(*licence); !ok) {
    return std::unexpected(PayloadError(ok.error()));
  }
  // The reading above takes the canonical form only; this holds it to that.
  if (WriteLicencePayload(*licence) != payload) {
    return std::unexpected(
        PayloadError(utils::ErrorValue{"not in canonical form"}));
  }
  return licence;
}

std::expected<Revocations, utils::ErrorValue> ParseRevocationsPayload(
    std::string_view payload) {
  Reader r(payload);
  auto revocations = ReadRevocations(r);
  if (!revocations) return std::unexpected(PayloadError(revocations.error()));
  if (auto ok = CheckRevocations(*revocations); !ok) {
    return std::unexpected(PayloadError(ok.error()));
  }
  if (WriteRevocationsPayload(*revocations) != payload) {
    return std::unexpected(
        PayloadError(utils::ErrorValue{"not in canonical form"}));
  }
  return revocations;
}

}  // namespace tarn::licence
