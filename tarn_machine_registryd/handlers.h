#ifndef TARN_TARN_MACHINE_REGISTRYD_HANDLERS_H_
#define TARN_TARN_MACHINE_REGISTRYD_HANDLERS_H_

// The routes' own work, one handler a route, each in the file of its
// resource (codes_handlers, machines_handlers, licences_handlers,
// health_handlers), and the table that names each route's handler and
// what it reads (handlers.cc). A handler is called once the request has
// passed the service's checks (its token, its rate, a write's retry), in
// the transaction its entry asks for.

#include <string>
#include <variant>
#include <vector>

#include "tarn_licence/payload.h"
#include "tarn_licence/signing.h"
#include "tarn_machine_registryd/answers.h"
#include "tarn_machine_registryd/audit.h"
#include "tarn_machine_registryd/clock.h"
#include "tarn_machine_registryd/http_server.h"
#include "tarn_machine_registryd/metrics.h"
#include "tarn_machine_registryd/revocation_list.h"
#include "tarn_machine_registryd/routes.h"
#include "tarn_machine_registryd/store_watch.h"
#include "tarn_open/key_ring.h"
#include "tarn_registry/code_report.h"
#include "tarn_registry/decision.h"
#include "tarn_registry/store.h"

namespace tarn::registryd {

// What every route may read, the same for all requests.
struct Desk {
  registry::Match match = registry::Match::kAny;
  const licence::PrivateKey* signing_key = nullptr;  // none: no licences
  http::Metrics* metrics = nullptr;
  const Clock* clock = nullptr;
  // With a signing key: the list of revocations as last signed.
  RevocationList* revocations = nullptr;
  StoreWatch* watch = nullptr;  // none: writes taken for sound (/healthz)
};

// What a write route made of its request before the store was opened
// (RouteEntry::prepare).
struct Prepared {
  std::vector<registry::CodeReport> codes;  // enrol: the body's, opened
  struct Licence {
    std::string label;
    licence::Licence terms;
    bool allow_duplicate = false;
  };
  std::optional<Licence> licence;  // a licence to issue
};

// One request as its handler sees it.
struct RouteCall {
  const http::Request& request;
  const Route& route;
  const Desk& desk;
  KeyRing& ring;
  registry::Actor actor;
  // Null for a route that reads nothing.
  registry::Store* store = nullptr;
  // What the write leaves in the audit log, recorded after the handler.
  std::vector<AuditEntry> audit;
  Prepared prepared;
};

using RouteHandler = Answered (*)(RouteCall& call);
// Reads the request before any store is opened: refuses what the route
// would refuse (no write lock taken, no wait on a stalled store for it),
// or leaves in call.prepared what the handler takes.
using RoutePrepare = std::optional<http::Response> (*)(RouteCall& call);

// How a route meets the store.
enum class Reads {
  kNothing,  // no store at all
  kOwn,      // transactions of its own
  kOwnRead,  // transactions of its own that write nothing new: tried once
             // more on a connection found dead (Worker::Read)
  kRead,     // in one read transaction
  kWrite,    // in one write transaction, spared by an Idempotency-Key
};

struct RouteEntry {
  RouteId id;
  Reads reads;
  RouteHandler handler;
  RoutePrepare prepare = nullptr;
};

// The entry of route `id`.
const RouteEntry& EntryOf(RouteId id);

// The body's codes, opened, each as the tool reports it under the policy
// its entry asks for; or the answer refusing the body (codes_handlers).
std::variant<std::vector<registry::CodeReport>, http::Response> OpenCodes(
    const RouteCall& call, bool enroll);
// The reports whose codes opened: those left to decide.
std::vector<registry::CodeReport*> Opened(
    std::vector<registry::CodeReport>& reports);

// The handlers, by resource, with what they read before the store.
std::optional<http::Response> PrepareEnroll(RouteCall& call);
std::optional<http::Response> PrepareIssueLicence(RouteCall& call);
std::optional<http::Response> PrepareLicenceId(RouteCall& call);
Answered Enroll(RouteCall& call);
Answered Check(RouteCall& call);
Answered Machine(RouteCall& call);
Answered History(RouteCall& call);
Answered Duplicates(RouteCall& call);
Answered IssueLicence(RouteCall& call);
Answered GetLicence(RouteCall& call);
Answered RevokeLicence(RouteCall& call);
Answered Revocations(RouteCall& call);
Answered Health(RouteCall& call);
Answered MetricsPage(RouteCall& call);

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_HANDLERS_H_
