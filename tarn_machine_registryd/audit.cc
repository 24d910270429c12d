/*
 * Works out who made a request, for the limits and the audit log, and writes the audit rows that
 * routes have gathered.
 */
#include "tarn_machine_registryd/audit.h"

#include "tarn_machine_registryd/routes.h"

namespace tarn::registryd {

std::string ClientOf(const http::Request& request,
                     const std::vector<std::string>& trusted_proxies) {
  std::vector<std::string_view> forwarded_for;
  for (const auto& [name, value] : request.headers) {
    // Only the lower-case spelling matches. The lines are kept in the order received, because
    // ClientAddress goes by the last; the views point into `request`.
    if (name == "x-forwarded-for") forwarded_for.push_back(value);
  }
  return ClientAddress(request.remote, forwarded_for, trusted_proxies);
}

registry::Actor ActorOf(const http::Request& request,
                        const std::string& token_name,
                        const std::vector<std::string>& trusted_proxies) {
  return registry::Actor{token_name, ClientOf(request, trusted_proxies),
                         request.request_id};
}

utils::Result<void> RecordAudit(registry::Store& store,
                                const registry::Actor& actor,
                                const std::vector<AuditEntry>& entries) {
  for (const AuditEntry& entry : entries) {
    // Stops at the first failure with the earlier rows already written, so the caller's
    // transaction has to undo them.
    TARN_RETURN_IF_ERROR(registry::Audit(store, actor, entry.action,
                                         entry.subject, entry.detail));
  }
  return {};
}

}  // namespace tarn::registryd
