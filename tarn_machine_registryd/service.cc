#include "tarn_machine_registryd/service.h"

#include <ctime>
#include <string_view>
#include <variant>

#include "tarn_licence/payload.h"
#include "tarn_licence/utc_time.h"
#include "tarn_machine_registry/commands.h"
#include "tarn_machine_registry/format.h"
#include "tarn_machine_registryd/routes.h"
#include "tarn_registry/open_store.h"
#include "tarn_registry/registry.h"
#include "tarn_registry/tokens.h"
#include "utils/base/strings.h"
#include "utils/base/write_all.h"

namespace tarn::registryd {
namespace {

using http::ErrorResponse;
using http::Request;
using http::Response;
using registry::Store;
using registry::Transaction;
using registry_tool::CodeReport;
using registry_tool::JsonObject;

constexpr int64_t kKeptFor = 24 * 3600;  // an answer kept for retries
constexpr auto kPruneEvery = std::chrono::minutes(10);
constexpr size_t kMaxIdempotencyKey = 255;

Response Json(int status, std::string body) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

Response Text(std::string body) {
  Response response;
  response.content_type = "text/plain; charset=utf-8";
  response.body = std::move(body);
  return response;
}

Response FromRefusal(const Refusal& refusal) {
  Response response =
      ErrorResponse(refusal.status, refusal.code, refusal.message);
  if (!refusal.allow.empty())
    response.headers.emplace_back("Allow", refusal.allow);
  return response;
}

// A line of the JSON writers without its line end.
std::string_view Member(const std::string& line) {
  std::string_view view = line;
  if (view.ends_with('\n')) view.remove_suffix(1);
  return view;
}

// {"NAME":[ITEM,...]} of lines written by the JSON writers.
std::string ListOf(std::string_view name,
                   const std::vector<std::string>& items) {
  std::string body = "{\"" + std::string(name) + "\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ',';
    body += Member(items[i]);
  }
  return body + "]}\n";
}

bool Unreachable(const utils::ErrorValue& error) {
  return error.kind == utils::ErrorKind::kConnectionLost ||
         error.kind == utils::ErrorKind::kBusy;
}

void Log(const Request& request, std::string_view message) {
  utils::WriteAll(STDERR_FILENO, "tarn_machine_registryd: request " +
                                     request.request_id + ": " +
                                     std::string(message) + "\n");
}

std::string TimeAgo(int64_t seconds) {
  return licence::FormatTime(std::time(nullptr) - seconds).value_or("");
}

double Seconds(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

Response RateLimited(int64_t retry_after, double limit) {
  Response response = ErrorResponse(
      429, "rate_limited",
      "too many requests; retry after " + std::to_string(retry_after) + " s");
  response.headers.emplace_back("Retry-After", std::to_string(retry_after));
  response.headers.emplace_back("X-RateLimit-Limit",
                                std::to_string(static_cast<int64_t>(limit)));
  response.headers.emplace_back("X-RateLimit-Remaining", "0");
  return response;
}

// An answer as kept for a retry: its own headers ("Name: value" lines),
// an empty line, its body. A write's answers are all JSON.
std::string ToKeep(const Response& response) {
  std::string kept;
  for (const auto& [name, value] : response.headers) {
    kept += name + ": " + value + "\n";
  }
  return kept + "\n" + response.body;
}

Response Kept(int status, std::string_view kept) {
  Response response;
  response.status = status;
  while (!kept.empty() && !kept.starts_with('\n')) {
    const size_t end = kept.find('\n');
    const std::string_view line = kept.substr(0, end);
    const size_t colon = line.find(": ");
    if (colon != std::string_view::npos) {
      response.headers.emplace_back(line.substr(0, colon),
                                    line.substr(colon + 2));
    }
    kept = end == std::string_view::npos ? "" : kept.substr(end + 1);
  }
  if (!kept.empty()) kept.remove_prefix(1);
  response.body = std::string(kept);
  return response;
}

bool PrintableAscii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// What the service answers a request a route handles: the answer, or a
// failure of the store.
using Answered = utils::Result<Response>;

}  // namespace

Service::Service(ServiceOptions options,
                 std::shared_ptr<licence::PrivateKey> signing_key,
                 http::Metrics* metrics)
    : options_(std::move(options)),
      signing_key_(std::move(signing_key)),
      metrics_(metrics),
      per_token_(options_.rate, 2 * options_.rate),
      per_address_(options_.guess_rate, 2 * options_.guess_rate) {}

utils::Result<std::unique_ptr<Service>> Service::Create(
    ServiceOptions options, std::shared_ptr<licence::PrivateKey> signing_key,
    http::Metrics* metrics) {
  std::unique_ptr<Service> service(
      new Service(std::move(options), std::move(signing_key), metrics));
  // One worker now: the keys are checked before the daemon says it is up.
  auto worker = service->Checkout();
  if (!worker) {
    return std::unexpected(utils::ErrorValue{"no key to open codes with"});
  }
  service->Return(std::move(worker));
  return service;
}

std::unique_ptr<Service::Worker> Service::Checkout() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto worker = std::move(idle_.back());
      idle_.pop_back();
      return worker;
    }
  }
  // As many workers as requests at once, each with its own cipher state
  // and connection; they are kept for the next request.
  LoadedKeyRing loaded = LoadKeyRing(options_.key_files);
  if (loaded.ring.size() == 0) {
    for (const std::string& complaint : loaded.complaints) {
      utils::WriteAll(STDERR_FILENO,
                      "tarn_machine_registryd: " + complaint + "\n");
    }
    return nullptr;
  }
  auto worker = std::make_unique<Worker>();
  worker->ring = std::move(loaded.ring);
  return worker;
}

void Service::Return(std::unique_ptr<Worker> worker) {
  if (!worker) return;
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(worker));
}

utils::Result<Store*> Service::StoreOf(Worker& worker) {
  if (!worker.store) {
    TARN_ASSIGN_OR_RETURN(
        worker.store,
        registry::OpenAnyStore(options_.db, registry::OpenMode::kWrite));
  }
  return worker.store.get();
}

Response Service::StoreFailure(const utils::ErrorValue& error, Worker& worker) {
  if (metrics_) metrics_->CountStoreError();
  // Whatever failed, the connection starts again; where it cannot, or the
  // failure says the store went away, the client may retry.
  const bool had_store = worker.store != nullptr;
  worker.store.reset();
  if (Unreachable(error) || !had_store || !StoreOf(worker)) {
    worker.store.reset();
    Response response = ErrorResponse(503, "store_unavailable",
                                      "the registry's store cannot be reached");
    response.headers.emplace_back("Retry-After", "1");
    return response;
  }
  return ErrorResponse(500, "store_failed", "the registry's store failed");
}

std::variant<Service::Caller, Response> Service::Authenticate(
    const Request& request, Worker& worker) {
  auto unauthorized = [](std::string_view message) {
    Response response = ErrorResponse(401, "unauthorized", message);
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
  };
  constexpr std::string_view kBearer = "Bearer ";
  const std::string_view header =
      utils::Trim(request.Header("authorization").value_or(""));
  if (!header.starts_with(kBearer)) {
    return unauthorized("this route needs a bearer token");
  }
  const std::string digest =
      registry::TokenDigest(utils::Trim(header.substr(kBearer.size())));
  const auto now = std::chrono::steady_clock::now();
  std::optional<registry::TokenRow> row;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = tokens_.find(digest); it != tokens_.end()) {
      known = true;
      if (now - it->second.read_at < options_.token_ttl) row = it->second.row;
    }
  }
  if (!row) {
    // A token the store does not know costs the client's address its
    // budget, so that guessing is slow; once that is spent (or owed), a
    // token not seen before is refused unread. A known token costs
    // nothing: hosts behind one address with a token each, or a burst on a
    // token not read yet, are not taken for a guesser.
    const std::string address =
        ClientAddress(request.remote, request.Header("x-forwarded-for"),
                      options_.trusted_proxies);
    if (!known) {
      if (const Taken left = per_address_.Peek(address, Seconds(now));
          !left.allowed) {
        if (metrics_) metrics_->CountRateLimited();
        return RateLimited(left.retry_after, per_address_.burst());
      }
    }
    auto store = StoreOf(worker);
    if (!store) return StoreFailure(store.error(), worker);
    auto read = [&]() -> utils::Result<std::optional<registry::TokenRow>> {
      TARN_ASSIGN_OR_RETURN(Transaction transaction,
                            Transaction::ReadOnce(**store));
      TARN_ASSIGN_OR_RETURN(auto found, (*store)->FindToken(digest));
      TARN_RETURN_IF_ERROR(transaction.Commit());
      return found;
    }();
    if (!read) {
      Log(request, read.error().message);
      return StoreFailure(read.error(), worker);
    }
    if (!*read || !registry::SameDigest((*read)->digest, digest)) {
      // Charged even past the budget: guesses let through at once by one
      // Peek each still cost their address one each.
      per_address_.Charge(address, Seconds(now));
      return unauthorized("the token is not known");
    }
    row = **read;
    std::lock_guard lock(mutex_);
    tokens_[digest] = CachedToken{*row, now};
  }
  if (row->revoked_at) return unauthorized("the token is revoked");
  Caller caller;
  caller.token_name = row->name;
  caller.scopes = registry::ParseScopes(row->scopes).value_or(0);
  return caller;
}

namespace {

// The body's codes opened, each as the tool reports it, under the policy
// its entry asks for.
std::vector<CodeReport> OpenAll(KeyRing& ring,
                                const std::vector<CodeEntry>& entries,
                                bool enroll, bool text, registry::Match match) {
  std::vector<CodeReport> reports;
  reports.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const CodeEntry& entry = entries[i];
    const registry_tool::Source source{false, text ? entry.line : i,
                                       text ? "line" : "entry"};
    CodeReport report;
    if (entry.refused) {
      report.source = source;
      report.unopened = *entry.refused;
      report.refused_line = entry.text;
    } else {
      report = registry_tool::OpenCode(ring, entry.code, source);
      report.label = entry.label;
      report.policy = {match, entry.replace, entry.allow_duplicate};
    }
    report.enroll = enroll;
    reports.push_back(std::move(report));
  }
  return reports;
}

// The reports whose codes opened: those left to decide.
std::vector<CodeReport*> Opened(std::vector<CodeReport>& reports) {
  std::vector<CodeReport*> opened;
  for (CodeReport& report : reports) {
    if (!report.unopened) opened.push_back(&report);
  }
  return opened;
}

Response Results(const std::vector<CodeReport>& reports) {
  std::vector<std::string> items;
  items.reserve(reports.size());
  for (const CodeReport& report : reports) {
    items.push_back(registry_tool::FormatCode(report, true));
  }
  return Json(200, ListOf("results", items));
}

}  // namespace

// A check kept for the loop's next Flush, with what its answer needs.
struct Service::PendingCheck {
  http::Reply later;
  std::vector<CodeReport> reports;
  Response frame;  // the route, the token's name, the rate limit's headers
};

class Service::Loop : public http::LoopHandler {
 public:
  Loop(Service& service, std::unique_ptr<Worker> worker)
      : service_(service), worker_(std::move(worker)) {}
  ~Loop() override { service_.Return(std::move(worker_)); }

  void Handle(http::Reply reply) override {
    auto response = service_.Answer(reply.request(), *worker_,
                                    batched_ ? this : nullptr, &reply);
    if (response) reply.Answer(std::move(*response));
  }

  // Keeps a check for Flush; first reads those already kept where the
  // read would grow past a request's worth of codes.
  void Keep(PendingCheck check) {
    if (!pending_.empty() && codes_ + check.reports.size() > kMaxCodes) {
      Flush();
    }
    codes_ += check.reports.size();
    pending_.push_back(std::move(check));
  }

  void Flush() override {
    if (pending_.empty()) return;
    // Taken whole first: whatever throws below, what is not answered is
    // answered 500 as its handle goes, and none is answered twice.
    std::vector<PendingCheck> batch = std::exchange(pending_, {});
    codes_ = 0;
    std::vector<CodeReport*> opened;
    for (PendingCheck& check : batch) {
      const auto more = Opened(check.reports);
      opened.insert(opened.end(), more.begin(), more.end());
    }
    const auto decided = service_.CheckTogether(*worker_, opened);
    std::optional<Response> failure;
    if (!decided) {
      for (const PendingCheck& check : batch) {
        Log(check.later.request(), decided.error().message);
      }
      failure = service_.StoreFailure(decided.error(), *worker_);
    }
    for (PendingCheck& check : batch) {
      Response response = failure ? *failure : Results(check.reports);
      response.route = std::move(check.frame.route);
      response.token_name = std::move(check.frame.token_name);
      for (auto& header : check.frame.headers) {
        response.headers.push_back(std::move(header));
      }
      check.later.Answer(std::move(response));
    }
  }

 private:
  Service& service_;
  std::unique_ptr<Worker> worker_;
  // A round trip to PostgreSQL costs more than the lookups it carries;
  // SQLite reads in the process, where answering at once costs less.
  const bool batched_ = registry::NamesPostgres(service_.options_.db);
  std::vector<PendingCheck> pending_;
  size_t codes_ = 0;
};

std::unique_ptr<http::LoopHandler> Service::NewLoop() {
  auto worker = Checkout();
  if (!worker) return nullptr;
  return std::make_unique<Loop>(*this, std::move(worker));
}

utils::Result<void> Service::CheckTogether(Worker& worker,
                                           std::span<CodeReport* const> codes) {
  TARN_ASSIGN_OR_RETURN(Store * store, StoreOf(worker));
  TARN_ASSIGN_OR_RETURN(Transaction read, Transaction::ReadOnce(*store));
  TARN_RETURN_IF_ERROR(
      registry_tool::DecideCodes(*store, codes, false, options_.match, ""));
  return read.Commit();
}

std::optional<Response> Service::Answer(const Request& request, Worker& worker,
                                        Loop* loop, http::Reply* later) {
  const auto matched = MatchRoute(request.method, request.path);
  if (const auto* refusal = std::get_if<Refusal>(&matched)) {
    return FromRefusal(*refusal);
  }
  const Route& route = std::get<Route>(matched);
  auto finish = [&](Response response, const Caller& caller) {
    response.route = std::string(route.pattern);
    response.token_name = caller.token_name;
    return response;
  };

  Caller caller;
  Taken taken;
  if (route.scope != 0) {
    auto who = Authenticate(request, worker);
    if (auto* refused = std::get_if<Response>(&who)) {
      return finish(std::move(*refused), caller);
    }
    caller = std::get<Caller>(who);
    if ((caller.scopes & route.scope) == 0) {
      return finish(ErrorResponse(403, "forbidden",
                                  "the token's scopes do not include " +
                                      registry::ScopesText(route.scope)),
                    caller);
    }
    taken = per_token_.Take(caller.token_name,
                            Seconds(std::chrono::steady_clock::now()));
    if (!taken.allowed) {
      if (metrics_) metrics_->CountRateLimited();
      return finish(RateLimited(taken.retry_after, per_token_.burst()), caller);
    }
  }
  const registry::Actor actor{
      caller.token_name,
      ClientAddress(request.remote, request.Header("x-forwarded-for"),
                    options_.trusted_proxies),
      request.request_id};

  // The body's codes, opened; or the answer refusing the body.
  auto open_codes = [&]() -> std::variant<std::vector<CodeReport>, Response> {
    const bool enroll = route.id == RouteId::kEnroll;
    auto parsed =
        ParseCodes(request.Header("content-type"), request.body, enroll);
    if (auto* refusal = std::get_if<Refusal>(&parsed)) {
      return FromRefusal(*refusal);
    }
    const auto& entries = std::get<std::vector<CodeEntry>>(parsed);
    const bool text = !entries.empty() && entries[0].line != 0;
    return OpenAll(worker.ring, entries, enroll, text, options_.match);
  };
  // The rate limit's headers on every answer past the token's budget.
  auto limited = [&](Response response) {
    if (route.scope != 0) {
      response.headers.emplace_back(
          "X-RateLimit-Limit",
          std::to_string(static_cast<int64_t>(per_token_.burst())));
      response.headers.emplace_back("X-RateLimit-Remaining",
                                    std::to_string(taken.remaining));
    }
    return finish(std::move(response), caller);
  };

  // The answer of the route, inside `write` where it writes.
  auto answer = [&](Store& store) -> Answered {
    switch (route.id) {
      case RouteId::kEnroll: {
        auto codes = open_codes();
        if (auto* refused = std::get_if<Response>(&codes)) {
          return std::move(*refused);
        }
        auto& reports = std::get<std::vector<CodeReport>>(codes);
        const std::vector<CodeReport*> opened = Opened(reports);
        TARN_RETURN_IF_ERROR(registry_tool::DecideCodes(
            store, opened, true, options_.match, registry::UtcNow()));
        for (size_t i = 0; i < opened.size(); ++i) {
          const registry::Outcome& outcome = opened[i]->outcome;
          if (outcome.recorded) {
            TARN_RETURN_IF_ERROR(
                registry::Audit(store, actor, "enroll", opened[i]->label,
                                registry::EventName(outcome.decision.verdict,
                                                    outcome.decision.write)));
          }
        }
        return Results(reports);
      }
      case RouteId::kMachine:
      case RouteId::kHistory: {
        TARN_ASSIGN_OR_RETURN(const auto machine, store.FindLabel(route.param));
        if (!machine) {
          return ErrorResponse(404, "not_found",
                               "no machine is enrolled as " +
                                   utils::QuoteForMessage(route.param));
        }
        std::optional<registry::ObservationRow> last;
        size_t count = 0;
        std::vector<std::string> items;
        TARN_RETURN_IF_ERROR(store.EachObservationOf(
            machine->id, [&](const registry::ObservationRow& observation) {
              if (route.id == RouteId::kHistory) {
                items.push_back(registry_tool::FormatObservation(
                    machine->label, observation, true));
              }
              last = observation;
              ++count;
              return true;
            }));
        if (route.id == RouteId::kHistory) {
          return Json(200, ListOf("observations", items));
        }
        return Json(200,
                    registry_tool::FormatMachine(*machine, last, count, true));
      }
      case RouteId::kDuplicates: {
        TARN_ASSIGN_OR_RETURN(const auto groups, registry::Duplicates(store));
        std::vector<std::string> items;
        for (const registry::SharedGroup& group : groups) {
          items.push_back(registry_tool::FormatGroup(group, true));
        }
        return Json(200, ListOf("groups", items));
      }
      case RouteId::kIssueLicence: {
        if (!signing_key_) {
          return ErrorResponse(404, "no_signing_key",
                               "this service issues no licences (started "
                               "without --signing-key)");
        }
        auto parsed =
            ParseLicenceAsk(request.Header("content-type"), request.body);
        if (auto* refusal = std::get_if<Refusal>(&parsed)) {
          return FromRefusal(*refusal);
        }
        const LicenceAsk& ask = std::get<LicenceAsk>(parsed);
        registry_tool::Options options;
        options.args = {ask.label};
        options.allow_duplicate = ask.allow_duplicate;
        registry_tool::LicenceOptions& l = options.licence;
        l.command = registry_tool::LicenceCommand::kIssue;
        l.product = ask.product;
        l.days = ask.days;
        l.expires = ask.expires;
        l.perpetual = ask.perpetual;
        l.not_before = ask.not_before;
        l.features = ask.features;
        const int terms =
            (l.days ? 1 : 0) + (l.expires ? 1 : 0) + (l.perpetual ? 1 : 0);
        if (terms != 1) {
          return ErrorResponse(422, "bad_licence",
                               "a licence has one term: \"days\", "
                               "\"expires\" or \"perpetual\"");
        }
        if (ask.match && *ask.match != "any" && *ask.match != "all") {
          return ErrorResponse(422, "bad_licence",
                               "\"match\" is \"any\" or \"all\"");
        }
        options.match =
            ask.match == "all" ? registry::Match::kAll : registry::Match::kAny;
        if (auto checked = registry_tool::CheckTerms(options); !checked) {
          return ErrorResponse(422, "bad_licence", checked.error().message);
        }
        TARN_ASSIGN_OR_RETURN(
            const registry_tool::Issued issued,
            registry_tool::IssueLicence(store, options, *signing_key_, actor));
        switch (issued.outcome) {
          case registry::IssueOutcome::kIssue:
            break;
          case registry::IssueOutcome::kNotEnrolled:
            return ErrorResponse(404, "not_found", issued.refusal);
          default:
            return ErrorResponse(422, "refused", issued.refusal);
        }
        const registry::LicenceRow& row = issued.row;
        JsonObject json;
        json.Utf8("licence_id", row.licence_id)
            .Utf8("label", row.label)
            .Utf8("product", row.product)
            .Utf8("issued_at", row.issued_at)
            .OptionalUtf8("expires_at", row.expires_at)
            .Utf8("file", row.file);
        Response response = Json(201, std::move(json).Line());
        response.headers.emplace_back("Location",
                                      "/v1/licences/" + row.licence_id);
        return response;
      }
      case RouteId::kLicence:
      case RouteId::kRevokeLicence: {
        if (!licence::IsLowerHex(route.param, 32)) {
          return ErrorResponse(400, "malformed",
                               "a licence id is 32 lowercase hex digits");
        }
        TARN_ASSIGN_OR_RETURN(const auto found, store.FindLicence(route.param));
        if (!found) {
          return ErrorResponse(404, "not_found",
                               "no licence " + route.param + " was issued");
        }
        if (route.id == RouteId::kLicence) return Text(found->file);
        std::string revoked_at = found->revoked_at.value_or("");
        if (!found->revoked_at) {
          revoked_at = registry::UtcNow();
          TARN_RETURN_IF_ERROR(store.RevokeLicence(route.param, revoked_at));
          TARN_RETURN_IF_ERROR(
              registry::Audit(store, actor, "licence-revoke", route.param));
        }
        JsonObject json;
        json.Utf8("licence_id", route.param)
            .Utf8("revoked_at", revoked_at)
            .Bool("already_revoked", found->revoked_at.has_value());
        return Json(200, std::move(json).Line());
      }
      case RouteId::kRevocations: {
        if (!signing_key_) {
          return ErrorResponse(404, "no_signing_key",
                               "this service signs no list of revocations "
                               "(started without --signing-key)");
        }
        TARN_ASSIGN_OR_RETURN(
            std::string file,
            registry_tool::SignedRevocations(store, *signing_key_));
        return Text(std::move(file));
      }
      case RouteId::kHealth: {
        TARN_RETURN_IF_ERROR(store.Empty());
        return Json(200, "{\"status\":\"ok\"}\n");
      }
      case RouteId::kCheck:
      case RouteId::kMetrics:
        break;  // answered without this, below
    }
    return ErrorResponse(500, "internal", "no answer");
  };

  if (route.id == RouteId::kMetrics) {
    Response response = Text(metrics_ ? metrics_->Render() : "");
    response.content_type = "text/plain; version=0.0.4; charset=utf-8";
    return finish(std::move(response), caller);
  }

  // Checks kept before this request are answered before it, as they would
  // be one at a time.
  if (loop != nullptr && route.id != RouteId::kCheck) loop->Flush();
  auto store = StoreOf(worker);
  if (!store) {
    Log(request, store.error().message);
    return limited(StoreFailure(store.error(), worker));
  }
  // A check is decided by CheckTogether, at once or with the others its
  // loop keeps.
  if (route.id == RouteId::kCheck) {
    auto codes = open_codes();
    if (auto* refused = std::get_if<Response>(&codes)) {
      return limited(std::move(*refused));
    }
    auto& reports = std::get<std::vector<CodeReport>>(codes);
    if (loop != nullptr && later != nullptr) {
      loop->Keep({std::move(*later), std::move(reports), limited(Response())});
      return std::nullopt;
    }
    if (const auto decided = CheckTogether(worker, Opened(reports)); !decided) {
      Log(request, decided.error().message);
      return limited(StoreFailure(decided.error(), worker));
    }
    return limited(Results(reports));
  }
  Answered answered = [&]() -> Answered {
    // The list of revocations reads in a transaction of its own.
    if (route.id == RouteId::kRevocations) return answer(**store);
    if (!route.writes) {
      TARN_ASSIGN_OR_RETURN(Transaction read, Transaction::Read(**store));
      TARN_ASSIGN_OR_RETURN(Response response, answer(**store));
      TARN_RETURN_IF_ERROR(read.Commit());
      return response;
    }
    const auto key = request.Header("idempotency-key");
    if (key && (key->empty() || key->size() > kMaxIdempotencyKey ||
                !PrintableAscii(*key))) {
      return ErrorResponse(400, "malformed",
                           "an Idempotency-Key is 1 to 255 printable ASCII "
                           "characters");
    }
    const std::string digest = registry::TokenDigest(
        request.method + " " + request.path + "\n" +
        std::string(request.Header("content-type").value_or("")) + "\n" +
        request.body);
    TARN_ASSIGN_OR_RETURN(Transaction write, Transaction::Write(**store));
    if (key) {
      TARN_ASSIGN_OR_RETURN(const auto kept,
                            (*store)->FindIdempotent(caller.token_name, *key));
      if (kept && kept->created_at >= TimeAgo(kKeptFor)) {
        if (!registry::SameDigest(kept->body_digest, digest)) {
          return ErrorResponse(422, "idempotency_key_reused",
                               "this Idempotency-Key was used for another "
                               "request");
        }
        Response response =
            Kept(static_cast<int>(kept->status), kept->response);
        response.headers.emplace_back("Idempotent-Replayed", "true");
        return response;
      }
    }
    TARN_ASSIGN_OR_RETURN(Response response, answer(**store));
    if (key) {
      TARN_RETURN_IF_ERROR((*store)->PutIdempotent(registry::IdempotentRow{
          caller.token_name, std::string(*key), digest, registry::UtcNow(),
          response.status, ToKeep(response)}));
    }
    const auto now = std::chrono::steady_clock::now();
    bool prune = false;
    {
      std::lock_guard lock(mutex_);
      if (now - pruned_at_ > kPruneEvery) {
        pruned_at_ = now;
        prune = true;
      }
    }
    if (prune) {
      TARN_RETURN_IF_ERROR((*store)->PruneIdempotent(TimeAgo(kKeptFor)));
    }
    TARN_RETURN_IF_ERROR(write.Commit());
    return response;
  }();
  if (!answered) {
    Log(request, answered.error().message);
    return limited(StoreFailure(answered.error(), worker));
  }
  return limited(std::move(*answered));
}

}  // namespace tarn::registryd
