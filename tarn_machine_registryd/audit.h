#ifndef TARN_TARN_MACHINE_REGISTRYD_AUDIT_H_
#define TARN_TARN_MACHINE_REGISTRYD_AUDIT_H_

// The audit log of the service's writes: who made a request (the actor
// the desk's own writes, a licence issued or revoked, record themselves
// as), and the rows a route leaves for the service to record in the
// write's own transaction once the route has done its work (enrolments).

#include <string>
#include <vector>

#include "tarn_machine_registryd/http_server.h"
#include "tarn_registry/store.h"
#include "tarn_registry/tokens.h"

namespace tarn::registryd {

// One row a write leaves in the audit log.
struct AuditEntry {
  std::string action;  // "enroll"
  std::string subject;
  std::string detail;
};

// The client of `request`: its peer, or through a trusted proxy the
// address its last X-Forwarded-For line names (ClientAddress).
std::string ClientOf(const http::Request& request,
                     const std::vector<std::string>& trusted_proxies);

// Who made `request`: its token's name, the client's address (through
// the trusted proxies) and the request's ID.
registry::Actor ActorOf(const http::Request& request,
                        const std::string& token_name,
                        const std::vector<std::string>& trusted_proxies);

// Records `entries` in order, as `actor`'s.
utils::Result<void> RecordAudit(registry::Store& store,
                                const registry::Actor& actor,
                                const std::vector<AuditEntry>& entries);

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_AUDIT_H_
