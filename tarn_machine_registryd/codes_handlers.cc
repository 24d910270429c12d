// The routes of codes: enrolment and the check.

#include "tarn_machine_registryd/check_batch.h"
#include "tarn_machine_registryd/handlers.h"
#include "tarn_registry/registry.h"

namespace tarn::registryd {

using registry::CodeReport;

std::variant<std::vector<CodeReport>, http::Response> OpenCodes(
    const RouteCall& call, bool enroll) {
  // A refusal here concerns the body as a whole and ends the request; a single bad entry is
  // carried on below as a report of its own.
  auto parsed = ParseCodes(call.request.Header("content-type"),
                           call.request.body, enroll);
  if (auto* refusal = std::get_if<Refusal>(&parsed)) {
    return FromRefusal(*refusal);
  }
  const auto& entries = std::get<std::vector<CodeEntry>>(parsed);
  // A line number other than 0 marks a plain text body. The first entry speaks for all, since one
  // body has one format.
  const bool text = !entries.empty() && entries[0].line != 0;
  std::vector<CodeReport> reports;
  reports.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const CodeEntry& entry = entries[i];
    // Text entries are named by their line, others by their index from 0: the third JSON entry is
    // "entry" 2.
    const registry::Source source{false, text ? entry.line : i,
                                  text ? "line" : "entry"};
    CodeReport report;
    if (entry.refused) {
      report.source = source;
      // Keeps the refused entry's place, so the results match the request entry for entry; Opened
      // later leaves it out of the store's work.
      report.unopened = *entry.refused;
      report.refused_line = entry.text;
    } else {
      report = registry::OpenCode(call.ring, entry.code, source);
      // Label and policy must follow OpenCode, whose returned report replaces the whole of
      // `report`.
      report.label = entry.label;
      report.policy = {call.desk.match, entry.replace, entry.allow_duplicate};
    }
    report.enroll = enroll;
    reports.push_back(std::move(report));
  }
  return reports;
}

std::vector<CodeReport*> Opened(std::vector<CodeReport>& reports) {
  std::vector<CodeReport*> opened;
  for (CodeReport& report : reports) {
    // The pointers lead into `reports`, so the vector must not grow while they are in use. What
    // DecideCodes writes through them lands in the caller's reports.
    if (!report.unopened) opened.push_back(&report);
  }
  return opened;
}

// Opened before the store: a body refused waits for no lock, and the
// codes are opened outside the write's.
std::optional<http::Response> PrepareEnroll(RouteCall& call) {
  auto codes = OpenCodes(call, true);
  if (auto* refused = std::get_if<http::Response>(&codes)) {
    return std::move(*refused);
  }
  call.prepared.codes = std::move(std::get<std::vector<CodeReport>>(codes));
  return std::nullopt;
}

Answered Enroll(RouteCall& call) {
  // Relies on PrepareEnroll having filled these reports, and uses them up: they are moved into the
  // answer at the end.
  std::vector<CodeReport>& reports = call.prepared.codes;
  const std::vector<CodeReport*> opened = Opened(reports);
  TARN_RETURN_IF_ERROR(
      registry::DecideCodes(*call.store, opened, true, call.desk.match,
                            UtcStamp(call.desk.clock->Wall())));
  for (const CodeReport* report : opened) {
    const registry::Outcome& outcome = report->outcome;
    // Only outcomes that were recorded leave an audit row. The rows are merely queued in
    // `call.audit`; RecordAudit writes them later.
    if (outcome.recorded) {
      call.audit.push_back(
          {"enroll", report->label,
           std::string(registry::EventName(outcome.decision.verdict,
                                           outcome.decision.write))});
    }
  }
  return Results(std::move(reports));
}

Answered Check(RouteCall& call) {
  auto codes = OpenCodes(call, false);
  if (auto* refused = std::get_if<http::Response>(&codes)) {
    return std::move(*refused);
  }
  auto& reports = std::get<std::vector<CodeReport>>(codes);
  // Decides this one request at once, through the same read that CheckBatch uses for many.
  TARN_RETURN_IF_ERROR(
      CheckTogether(*call.store, Opened(reports), call.desk.match));
  return Results(std::move(reports));
}

}  // namespace tarn::registryd
