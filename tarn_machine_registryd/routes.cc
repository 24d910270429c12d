/*
 * Turns the text of a request into typed values: a method and path into a Route, and a body into
 * code entries or the terms of a licence. The parsers return a variant, and a Refusal found by a
 * helper is handed up unchanged, so the first fault met ends the parse; a bad line of a text body
 * is the exception and is kept inside its own entry. JSON text passes a nesting check before it is
 * parsed, and unknown members are refused before values are read. Nothing is kept between calls
 * but a constant table of routes.
 */
#include "tarn_machine_registryd/routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tarn_registry/decision.h"
#include "tarn_registry/input.h"
#include "utils/base/strings.h"

namespace tarn::registryd {
namespace {

using registry::kScopeCheck;
using registry::kScopeEnroll;
using registry::kScopeLicence;
using registry::kScopeRead;
using Json = nlohmann::json;

// The allow field stays empty here; it is the 405 of MatchRoute that fills it.
Refusal Bad(std::string message) {
  return Refusal{400, "malformed", std::move(message), ""};
}

// Splits without decoding, so an encoded slash stays inside its segment. Empty segments are kept:
// "/v1/enroll/" gives "v1", "enroll" and "", one too many for the enroll route. A path with no
// leading slash gives an empty list, which fits no pattern. The views point into the caller's path
// and must not outlive it.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.starts_with('/')) return out;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Gives -1 for a character that is no hex digit, which PercentDecode tests for by sign.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The media type of a Content-Type, lowercased, without its parameters.
std::string MediaType(std::string_view content_type) {
  // With no ";" the search gives npos and substr takes the whole text. "Application/JSON ;
  // charset=utf-8" is cut, trimmed and lowercased to "application/json".
  std::string type(utils::Trim(content_type.substr(0, content_type.find(';'))));
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return type;
}

// The body as a JSON object, or why not.
std::variant<Json, Refusal> JsonObjectOf(std::string_view body) {
  // Has to come before the parse, so that a deeply nested body is turned away without a tree being
  // built for it.
  if (NestsDeeperThan(body, kMaxJsonDepth)) {
    return Bad("the JSON body nests deeper than " +
               std::to_string(kMaxJsonDepth) + " levels");
  }
  // The false turns exceptions off: text that fails to parse comes back as a discarded value,
  // which the next line must test before the value is used.
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded()) return Bad("the body is not JSON");
  if (!json.is_object()) return Bad("the JSON body is not an object");
  return json;
}

// Member `name` of `object` as a string (or none when absent), or why not.
std::variant<std::optional<std::string>, Refusal> StringMember(
    const Json& object, const char* name, std::string_view where) {
  // A null counts as absent, so {"code":null} ends in the caller's "has no" refusal and not in a
  // type error.
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    return std::optional<std::string>();
  }
  if (!it->is_string()) {
    return Bad(std::string(where) + "\"" + name + "\" is not a string");
  }
  return std::optional<std::string>(it->get<std::string>());
}

// Absent and null both read as false, so a caller can't tell them from a false that was sent.
std::variant<bool, Refusal> BoolMember(const Json& object, const char* name,
                                       std::string_view where) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    return Bad(std::string(where) + "\"" + name + "\" is not true or false");
  }
  return it->get<bool>();
}

// One entry of a JSON body: {"label","code","replace","allow_duplicate"},
// or for check a code alone.
std::variant<CodeEntry, Refusal> EntryOf(const Json& json, bool enroll,
                                         const std::string& where) {
  CodeEntry entry;
  // A bare string can only come from the "codes" array, since JsonObjectOf has already refused a
  // body that is not an object.
  if (!enroll && json.is_string()) {
    entry.code = json.get<std::string>();
    return entry;
  }
  if (!json.is_object()) return Bad(where + "is not an object");
  // Every name is checked before a value is read, so a misspelt "replce" is refused and not
  // silently taken as false. For check even "label" is unknown.
  for (const auto& [name, value] : json.items()) {
    static constexpr std::string_view kEnroll[] = {"label", "code", "replace",
                                                   "allow_duplicate"};
    const bool known = enroll
                           ? std::find(std::begin(kEnroll), std::end(kEnroll),
                                       name) != std::end(kEnroll)
                           : name == "code";
    if (!known) {
      return Bad(where + "has an unknown member " +
                 utils::QuoteForMessage(name));
    }
  }
  auto code = StringMember(json, "code", where);
  if (auto* r = std::get_if<Refusal>(&code)) return *r;
  if (!std::get<0>(code)) return Bad(where + "has no \"code\"");
  entry.code = *std::get<0>(code);
  if (!enroll) return entry;
  auto label = StringMember(json, "label", where);
  if (auto* r = std::get_if<Refusal>(&label)) return *r;
  if (!std::get<0>(label)) return Bad(where + "has no \"label\"");
  entry.label = *std::get<0>(label);
  // The body is well formed but its label is not acceptable, hence 422 where the faults of shape
  // above give 400.
  if (auto problem = registry::LabelProblem(entry.label)) {
    return Refusal{422, "bad_label",
                   where + "\"label\": " + *problem + ": " +
                       utils::QuoteForMessage(entry.label),
                   ""};
  }
  auto replace = BoolMember(json, "replace", where);
  if (auto* r = std::get_if<Refusal>(&replace)) return *r;
  entry.replace = std::get<bool>(replace);
  auto duplicate = BoolMember(json, "allow_duplicate", where);
  if (auto* r = std::get_if<Refusal>(&duplicate)) return *r;
  entry.allow_duplicate = std::get<bool>(duplicate);
  return entry;
}

Refusal TooMany() {
  return Refusal{
      413, "too_many_codes",
      "a request carries at most " + std::to_string(kMaxCodes) + " codes", ""};
}

// Reads either a list or, where the list's member is absent, the body itself as one entry. A check
// body that holds "entries" takes the second way, since its list is named "codes", and is refused
// for an unknown member.
std::variant<std::vector<CodeEntry>, Refusal> JsonCodes(std::string_view body,
                                                        bool enroll) {
  auto parsed = JsonObjectOf(body);
  if (auto* r = std::get_if<Refusal>(&parsed)) return *r;
  const Json& json = std::get<Json>(parsed);
  const char* list = enroll ? "entries" : "codes";
  std::vector<CodeEntry> entries;
  const auto it = json.find(list);
  if (it == json.end()) {
    auto entry = EntryOf(json, enroll, "the body ");
    if (auto* r = std::get_if<Refusal>(&entry)) return *r;
    entries.push_back(std::move(std::get<CodeEntry>(entry)));
    return entries;
  }
  // A body is one form or the other: "entries" beside a "label" would leave it unclear whom the
  // label belongs to.
  if (json.size() != 1) {
    return Bad(std::string("the body holds \"") + list + "\" and more");
  }
  if (!it->is_array())
    return Bad(std::string("\"") + list + "\" is not an array");
  // Counted before an entry is read, so an oversized list gets 413 even if its entries are bad
  // too. An empty array passes and gives no entries.
  if (it->size() > kMaxCodes) return TooMany();
  // The index goes into the message, so the refusal of the fourth entry starts with "entries[3] ".
  // One bad entry refuses the whole body, unlike a bad line in TextCodes.
  for (size_t i = 0; i < it->size(); ++i) {
    auto entry = EntryOf((*it)[i], enroll,
                         std::string(list) + "[" + std::to_string(i) + "] ");
    if (auto* r = std::get_if<Refusal>(&entry)) return *r;
    entries.push_back(std::move(std::get<CodeEntry>(entry)));
  }
  return entries;
}

// Lines as tarn_machine_registry enroll and check read them from standard
// input; a line refused there is a result here, as with --json.
std::variant<std::vector<CodeEntry>, Refusal> TextCodes(std::string_view body,
                                                        bool enroll) {
  std::vector<CodeEntry> entries;
  size_t number = 0;
  while (!body.empty()) {
    // Skipped lines are counted too, so that the number matches the line in the body as the client
    // sees it.
    ++number;
    const size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // Without a further newline the rest becomes empty and ends the loop. A final newline leaves
    // an empty rest as well, so it adds no blank line.
    body = end == std::string_view::npos ? "" : body.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const registry::InputLine input = registry::SplitLine(line);
    if (input.skip) continue;
    // Tested after the skip, so blank and comment lines do not use up the limit. The entry that
    // would be number kMaxCodes + 1 refuses the whole body.
    if (entries.size() == kMaxCodes) return TooMany();
    CodeEntry entry;
    entry.line = number;
    // The text is kept after the line ending, "\n" or "\r\n", has been taken off.
    entry.text = std::string(line);
    entry.label = std::string(input.head);
    entry.code = std::string(input.code);
    // A line of one word comes back from SplitLine with that word as the code and an empty head.
    // The entry is still added, with its reason, so the other lines of the body are kept. For
    // check the head is stored without being examined.
    if (enroll && input.head.empty()) {
      entry.refused =
          "no label and code: " + utils::QuoteForMessage(input.code);
    } else if (auto problem =
                   enroll ? registry::LabelProblem(input.head) : std::nullopt) {
      entry.refused = *problem + ": " + utils::QuoteForMessage(input.head);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

// Decodes in one pass and does not look at its output again: "%2541" becomes "%41", not "A". A "+"
// stays a "+".
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%2" the "%" is at 1 and 1 + 2 reaches the size of
    // 3, so there is no result.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, the byte of "/".
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The path is matched first and the method second, which is how a known path with the wrong method
// gets 405 and an unknown path 404. Fixed segments are compared undecoded, so "/v1/%63heck" is no
// route.
std::variant<Route, Refusal> MatchRoute(std::string_view method,
                                        std::string_view path) {
  struct Pattern {
    std::vector<std::string_view> segments;  // "*": the parameter
    RouteId id;
    std::string_view pattern;
    std::string_view method;
    registry::Scopes scope;
  };
  // No two patterns fit the same path, so their order does not matter and the first fit may decide
  // alone. A new row that shares a path with another, say for a second method, would break this:
  // the earlier row would answer 405.
  static const Pattern kPatterns[] = {
      {{"v1", "enroll"}, RouteId::kEnroll, "/v1/enroll", "POST", kScopeEnroll},
      {{"v1", "check"}, RouteId::kCheck, "/v1/check", "POST", kScopeCheck},
      {{"v1", "machines", "*"},
       RouteId::kMachine,
       "/v1/machines/{label}",
       "GET",
       kScopeRead},
      {{"v1", "machines", "*", "history"},
       RouteId::kHistory,
       "/v1/machines/{label}/history",
       "GET",
       kScopeRead},
      {{"v1", "duplicates"},
       RouteId::kDuplicates,
       "/v1/duplicates",
       "GET",
       kScopeRead},
      {{"v1", "licences"},
       RouteId::kIssueLicence,
       "/v1/licences",
       "POST",
       kScopeLicence},
      {{"v1", "licences", "*"},
       RouteId::kLicence,
       "/v1/licences/{id}",
       "GET",
       kScopeRead},
      {{"v1", "licences", "*", "revoke"},
       RouteId::kRevokeLicence,
       "/v1/licences/{id}/revoke",
       "POST",
       kScopeLicence},
      {{"v1", "revocations"},
       RouteId::kRevocations,
       "/v1/revocations",
       "GET",
       0},
      {{"healthz"}, RouteId::kHealth, "/healthz", "GET", 0},
      {{"metrics"}, RouteId::kMetrics, "/metrics", "GET", kScopeRead},
  };
  const std::vector<std::string_view> segments = Segments(path);
  for (const Pattern& p : kPatterns) {
    if (p.segments.size() != segments.size()) continue;
    std::string_view param;
    bool fits = true;
    for (size_t i = 0; i < segments.size() && fits; ++i) {
      if (p.segments[i] == "*") {
        param = segments[i];
        // An empty parameter does not fit, so "/v1/machines/" falls through to the 404 at the end.
        fits = !param.empty();
      } else {
        fits = p.segments[i] == segments[i];
      }
    }
    if (!fits) continue;
    // HEAD is GET without the body, which the server leaves out.
    if (method != p.method && !(method == "HEAD" && p.method == "GET")) {
      return Refusal{405, "method_not_allowed",
                     "this route takes " + std::string(p.method),
                     std::string(p.method)};
    }
    // Decoded after the split, so "rack%2F7" is one label, "rack/7". For a route without a
    // parameter the text is empty and so is the result.
    auto decoded = PercentDecode(param);
    if (!decoded) return Bad("the path is not percent-encoded rightly");
    // A label the desk refuses names no machine, on either store: refused
    // here, its bytes (not UTF-8, NUL) never reach a statement.
    const bool label = p.id == RouteId::kMachine || p.id == RouteId::kHistory;
    if (auto problem =
            label ? registry::LabelProblem(*decoded) : std::nullopt) {
      return Refusal{404, "not_found",
                     "no machine is enrolled as " +
                         utils::QuoteForMessage(*decoded) + ": " + *problem,
                     ""};
    }
    // The pattern may be handed out as a view because it points to a string literal; the parameter
    // is a string of its own and does not depend on the path.
    return Route{p.id, p.pattern, p.scope, std::move(*decoded)};
  }
  return Refusal{404, "not_found", "no such route", ""};
}

// The peer is compared with the trusted list as text, so each entry must be spelt just as the
// peer's address is: "::1" does not match "0:0:0:0:0:0:0:1".
std::string ClientAddress(std::string_view peer,
                          const std::vector<std::string_view>& forwarded_for,
                          const std::vector<std::string>& trusted) {
  if (forwarded_for.empty() ||
      std::find(trusted.begin(), trusted.end(), peer) == trusted.end()) {
    return std::string(peer);
  }
  std::string_view last = forwarded_for.back();
  if (const size_t comma = last.rfind(','); comma != last.npos) {
    last.remove_prefix(comma + 1);
  }
  const std::string address(utils::Trim(last));
  // Sized for IPv6, the larger of the two families. The bytes are not used; the parse serves as
  // the test of the text, which is returned in the client's spelling.
  unsigned char bytes[sizeof(in6_addr)];
  const bool parsed = ::inet_pton(AF_INET, address.c_str(), bytes) == 1 ||
                      ::inet_pton(AF_INET6, address.c_str(), bytes) == 1;
  return parsed ? address : std::string(peer);
}

// Counts both kinds of bracket in one depth and does not match them in pairs; malformed text is
// left to the parser that runs afterwards.
bool NestsDeeperThan(std::string_view body, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string and
        // expose the brackets behind it to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::variant<std::vector<CodeEntry>, Refusal> ParseCodes(
    std::optional<std::string_view> content_type, std::string_view body,
    bool enroll) {
  // A missing Content-Type is read as an empty one, matches neither type and gets 415.
  const std::string type = MediaType(content_type.value_or(""));
  if (type == "application/json") return JsonCodes(body, enroll);
  if (type == "text/plain") return TextCodes(body, enroll);
  return Refusal{415, "unsupported_media_type",
                 "the body is application/json or text/plain", ""};
}

std::variant<LicenceAsk, Refusal> ParseLicenceAsk(
    std::optional<std::string_view> content_type, std::string_view body) {
  if (MediaType(content_type.value_or("")) != "application/json") {
    return Refusal{415, "unsupported_media_type",
                   "the body is application/json", ""};
  }
  auto parsed = JsonObjectOf(body);
  if (auto* r = std::get_if<Refusal>(&parsed)) return *r;
  const Json& json = std::get<Json>(parsed);
  LicenceAsk ask;
  for (const auto& [name, value] : json.items()) {
    static constexpr std::string_view kNames[] = {
        "label",      "product",  "days",  "expires",        "perpetual",
        "not_before", "features", "match", "allow_duplicate"};
    if (std::find(std::begin(kNames), std::end(kNames), name) ==
        std::end(kNames)) {
      return Bad("the body has an unknown member " +
                 utils::QuoteForMessage(name));
    }
  }
  struct Text {
    const char* name;
    std::optional<std::string>* into;
  };
  // Held as optionals because the fields of LicenceAsk are plain strings, where a missing label
  // and an empty one would look alike: the first gets 400, the second 422.
  std::optional<std::string> label, product;
  for (const Text& t :
       {Text{"label", &label}, Text{"product", &product},
        Text{"expires", &ask.expires}, Text{"not_before", &ask.not_before},
        Text{"match", &ask.match}}) {
    auto value = StringMember(json, t.name, "");
    if (auto* r = std::get_if<Refusal>(&value)) return *r;
    *t.into = std::get<0>(value);
  }
  if (!label) return Bad("the body has no \"label\"");
  if (!product) return Bad("the body has no \"product\"");
  if (auto problem = registry::LabelProblem(*label)) {
    return Refusal{
        422, "bad_label",
        "\"label\": " + *problem + ": " + utils::QuoteForMessage(*label), ""};
  }
  ask.label = *label;
  ask.product = *product;
  // Unlike the string members, a null is not taken as absent here and is refused, as 1.5 and "30"
  // are.
  if (const auto days = json.find("days"); days != json.end()) {
    if (!days->is_number_integer()) {
      return Bad("\"days\" is not a whole number");
    }
    ask.days = std::to_string(days->get<int64_t>());
  }
  auto perpetual = BoolMember(json, "perpetual", "");
  if (auto* r = std::get_if<Refusal>(&perpetual)) return *r;
  ask.perpetual = std::get<bool>(perpetual);
  auto duplicate = BoolMember(json, "allow_duplicate", "");
  if (auto* r = std::get_if<Refusal>(&duplicate)) return *r;
  ask.allow_duplicate = std::get<bool>(duplicate);
  if (const auto features = json.find("features"); features != json.end()) {
    if (!features->is_object()) return Bad("\"features\" is not an object");
    for (const auto& [name, value] : features->items()) {
      if (!value.is_string()) {
        return Bad("feature " + utils::QuoteForMessage(name) +
                   " is not a string");
      }
      // Name and value are joined with "=" below, so the name "a=b" with value "c" would read as
      // the name "a" with value "b=c". A value may hold "=".
      if (name.find('=') != std::string::npos) {
        return Refusal{
            422, "bad_licence",
            "a feature name holds no \"=\": " + utils::QuoteForMessage(name),
            ""};
      }
      ask.features.push_back(name + "=" + value.get<std::string>());
    }
  }
  // How the terms fit together is not judged here: days, expires and perpetual may all be set, and
  // the text of match is passed on as sent.
  return ask;
}

}  // namespace tarn::registryd
