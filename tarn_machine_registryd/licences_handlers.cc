// The routes of licences: issue one, read one, revoke one, and the signed
// list of revocations.

#include "tarn_licence/payload.h"
#include "tarn_machine_registryd/handlers.h"
#include "tarn_registry/desk.h"
#include "tarn_registry/json_object.h"
#include "tarn_registry/licence_terms.h"
#include "tarn_registry/registry.h"

namespace tarn::registryd {
namespace {

using registry::JsonObject;

// The one place the body's ask becomes the terms of a licence, made at
// `now`; or the 422 refusing them.
std::variant<licence::Licence, http::Response> TermsOf(const LicenceAsk& ask,
                                                       int64_t now) {
  // Anything but "all", an absent match included, becomes kAny here; a wrong word such as "some"
  // is still refused below, before these terms are used.
  registry::LicenceTerms terms{.product = ask.product,
                               .days = ask.days,
                               .expires = ask.expires,
                               .perpetual = ask.perpetual,
                               .not_before = ask.not_before,
                               .features = ask.features,
                               .match = ask.match == "all"
                                            ? registry::Match::kAll
                                            : registry::Match::kAny,
                               .allow_duplicate = ask.allow_duplicate};
  // Runs ahead of CheckTerms, so a body with the wrong number of terms gets this message whatever
  // else is wrong with it.
  if (registry::OneTermProblem(terms.days.has_value(),
                               terms.expires.has_value(), terms.perpetual)) {
    return http::ErrorResponse(422, "bad_licence",
                               "a licence has one term: \"days\", "
                               "\"expires\" or \"perpetual\"");
  }
  if (ask.match && *ask.match != "any" && *ask.match != "all") {
    return http::ErrorResponse(422, "bad_licence",
                               "\"match\" is \"any\" or \"all\"");
  }
  auto checked = registry::CheckTerms(terms, now);
  if (!checked) {
    return http::ErrorResponse(422, "bad_licence", checked.error().message);
  }
  return std::move(*checked);
}

http::Response NoSigningKey(std::string_view what) {
  return http::ErrorResponse(
      404, "no_signing_key",
      "this service " + std::string(what) + " (started without --signing-key)");
}

}  // namespace

// Does the part of issuing that needs no store: the key, the body and the terms. A response
// returned here is the refusal; nullopt means call.prepared.licence is filled, which IssueLicence
// depends on.
std::optional<http::Response> PrepareIssueLicence(RouteCall& call) {
  // Comes before parsing, so a service without a key answers 404 even to a malformed body.
  // IssueLicence dereferences the key without looking again.
  if (!call.desk.signing_key) return NoSigningKey("issues no licences");
  auto parsed =
      ParseLicenceAsk(call.request.Header("content-type"), call.request.body);
  if (auto* refusal = std::get_if<Refusal>(&parsed)) {
    return FromRefusal(*refusal);
  }
  LicenceAsk& ask = std::get<LicenceAsk>(parsed);
  auto terms = TermsOf(ask, call.desk.clock->Wall());
  if (auto* refused = std::get_if<http::Response>(&terms)) {
    return std::move(*refused);
  }
  // The label can be moved out only now: TermsOf read `ask` by const reference and left it whole.
  call.prepared.licence = Prepared::Licence{
      std::move(ask.label), std::move(std::get<licence::Licence>(terms)),
      ask.allow_duplicate};
  return std::nullopt;
}

// Turns the prepared ask into a stored, signed licence. The terms are moved out of call.prepared,
// so one preparation serves one call, and value() throws if there was none. A refusal by the
// registry is an ordinary answer, while an error from it is returned as an error.
Answered IssueLicence(RouteCall& call) {
  Prepared::Licence& ask = call.prepared.licence.value();
  TARN_ASSIGN_OR_RETURN(
      const registry::Issued issued,
      registry::IssueLicence(*call.store, ask.label, std::move(ask.terms),
                             ask.allow_duplicate, *call.desk.signing_key,
                             call.actor));
  // Only kIssue goes on to the 201. A label that is not enrolled is a 404, and every other outcome
  // a 422 carrying the registry's own reason.
  switch (issued.outcome) {
    case registry::IssueOutcome::kIssue:
      break;
    case registry::IssueOutcome::kNotEnrolled:
      return http::ErrorResponse(404, "not_found", issued.refusal);
    default:
      return http::ErrorResponse(422, "refused", issued.refusal);
  }
  const registry::LicenceRow& row = issued.row;
  JsonObject json;
  json.Utf8("licence_id", row.licence_id)
      .Utf8("label", row.label)
      .Utf8("product", row.product)
      .Utf8("issued_at", row.issued_at)
      .OptionalUtf8("expires_at", row.expires_at)
      .Utf8("file", row.file);
  http::Response response = Json(201, std::move(json).Line());
  // Being in `headers`, this is part of what Idempotency::Keep stores with the body, so a replayed
  // 201 still names the licence's path.
  response.headers.emplace_back("Location", "/v1/licences/" + row.licence_id);
  return response;
}

namespace {

// The 400 for an id that is not one, or none.
std::optional<http::Response> Malformed(const std::string& id) {
  // Nullopt is the good case here: the id is well formed and the route may go on.
  if (licence::IsLowerHex(id, 32)) return std::nullopt;
  return http::ErrorResponse(400, "malformed",
                             "a licence id is 32 lowercase hex digits");
}

http::Response NotIssued(const std::string& id) {
  return http::ErrorResponse(404, "not_found",
                             "no licence " + id + " was issued");
}

}  // namespace

// Refuses a malformed id before the store is asked. Nothing is put in call.prepared; the handlers
// read the id from call.route.param again.
std::optional<http::Response> PrepareLicenceId(RouteCall& call) {
  return Malformed(call.route.param);
}

// Answers with the file as it was stored at issue. Nothing is signed here, so no signing key is
// asked for, and this handler makes no check for revocation.
Answered GetLicence(RouteCall& call) {
  const std::string& id = call.route.param;
  TARN_ASSIGN_OR_RETURN(const auto found, call.store->FindLicence(id));
  if (!found) return NotIssued(id);
  return Text(found->file);
}

// Revoking a licence a second time is not an error: it answers 200 with already_revoked true. The
// revoked_at sent is the one in the registry's result, not the stamp made for this call. No
// signing key is needed, unlike for the list below.
Answered RevokeLicence(RouteCall& call) {
  const std::string& id = call.route.param;
  TARN_ASSIGN_OR_RETURN(
      const registry::Revocation revoked,
      registry::RevokeLicence(*call.store, id, call.actor,
                              UtcStamp(call.desk.clock->Wall())));
  // A well-formed id that matches no licence gets the same 404 as in GetLicence.
  if (revoked.outcome == registry::RevokeOutcome::kNotFound) {
    return NotIssued(id);
  }
  JsonObject json;
  json.Utf8("licence_id", id)
      .Utf8("revoked_at", revoked.revoked_at)
      .Bool("already_revoked",
            revoked.outcome == registry::RevokeOutcome::kAlreadyRevoked);
  return Json(200, std::move(json).Line());
}

// Serves the signed list that the desk's shared `revocations` gives for the current time. The key
// is checked in the handler itself, before it is dereferenced.
Answered Revocations(RouteCall& call) {
  if (!call.desk.signing_key) {
    return NoSigningKey("signs no list of revocations");
  }
  TARN_ASSIGN_OR_RETURN(
      registry::SignedList list,
      call.desk.revocations->Current(*call.store, *call.desk.signing_key,
                                     call.desk.clock->Wall()));
  // A refusal arrives inside a successful result, so it has to be looked for before the file is
  // used; it is answered as a 500 because nothing in the request caused it.
  if (!list.refusal.empty()) {
    return http::ErrorResponse(500, "too_many_revoked", list.refusal);
  }
  return Text(std::move(list.file));
}

}  // namespace tarn::registryd
