#include "tarn_registry/code_report.h"

#include <string>
#include <utility>
#include <vector>

namespace tarn::registry {
namespace {

std::string Joined(const std::vector<Warning>& warnings) {
  std::string ids;
  for (const Warning& warning : warnings) {
    if (!ids.empty()) ids += ',';
    ids += warning.id;
  }
  return ids;
}

}  // namespace

CodeReport OpenCode(KeyRing& ring, std::string_view code, Source source) {
  CodeReport report;
  report.source = source;
  OpenResult opened = ring.Open(code);
  if (opened.verdict != OpenVerdict::kOpened) {
    report.unopened =
        std::string(VerdictText(opened.verdict)) + ": " + opened.reason;
    return report;
  }
  const MachineCode& machine = *opened.code;
  report.received.code = std::string(code);
  report.received.elements = {std::string(machine.product_id()),
                              std::string(machine.hardware_address()),
                              std::string(machine.internal_address()),
                              std::string(machine.external_address())};
  report.received.key_file = ring.name(opened.key_index);
  report.received.warnings = Joined(opened.warnings);
  return report;
}

utils::Result<void> DecideCodes(Store& store,
                                std::span<CodeReport* const> codes, bool enroll,
                                Match match, std::string_view now) {
  std::vector<Outcome> outcomes;
  if (enroll) {
    std::vector<Enrolment> batch;
    batch.reserve(codes.size());
    for (const CodeReport* report : codes) {
      batch.push_back({report->label, &report->received, report->policy});
    }
    TARN_ASSIGN_OR_RETURN(outcomes, EnrollEach(store, batch, now));
  } else {
    std::vector<const Elements*> batch;
    batch.reserve(codes.size());
    for (const CodeReport* report : codes) {
      batch.push_back(&report->received.elements);
    }
    TARN_ASSIGN_OR_RETURN(outcomes, CheckEach(store, batch, match));
  }
  for (size_t i = 0; i < codes.size(); ++i) {
    codes[i]->outcome = std::move(outcomes[i]);
  }
  return {};
}

}  // namespace tarn::registry
