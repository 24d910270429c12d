#include "tarn_machine_registryd/audit.h"

#include "tarn_machine_registryd/routes.h"

namespace tarn::registryd {

registry::Actor ActorOf(const http::Request& request,
                        const std::string& token_name,
                        const std::vector<std::string>& trusted_proxies) {
  return registry::Actor{
      token_name,
      ClientAddress(request.remote, request.Header("x-forwarded-for"),
                    trusted_proxies),
      request.request_id};
}

utils::Result<void> RecordAudit(registry::Store& store,
                                const registry::Actor& actor,
                                const std::vector<AuditEntry>& entries) {
  for (const AuditEntry& entry : entries) {
    TARN_RETURN_IF_ERROR(registry::Audit(store, actor, entry.action,
                                         entry.subject, entry.detail));
  }
  return {};
}

}  // namespace tarn::registryd
