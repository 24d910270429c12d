#ifndef TARN_TARN_MACHINE_REGISTRY_EXPORT_CODEC_H_
#define TARN_TARN_MACHINE_REGISTRY_EXPORT_CODEC_H_

// The lines of an export, and the parser that reads them back for import.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "tarn_registry/store.h"
#include "utils/base/error_value.h"

namespace tarn::registry_tool {

// One line per machine, then one per observation, then one per licence,
// every field of the row.
// ParseExportLine gives back exactly the row, so that an export of an
// import is byte for byte the export it came from.
std::string ExportMachine(const registry::MachineRow& machine);
std::string ExportObservation(const registry::ObservationRow& observation);
std::string ExportLicence(const registry::LicenceRow& licence);
using ExportRow = std::variant<registry::MachineRow, registry::ObservationRow,
                               registry::LicenceRow>;
// Refuses, saying why, a line that no export holds; times, events, element
// names and warning ids only of the forms the registry writes
// (store_fields.h). A licence's fields must be what its file says.
std::expected<ExportRow, utils::ErrorValue> ParseExportLine(
    std::string_view line);
// The same through a JSON document, whatever the line's form. ParseExportLine
// takes a line in the export's own form without it and gives the same
// answer; tests compare the two.
std::expected<ExportRow, utils::ErrorValue> ParseExportLineAsJson(
    std::string_view line);

}  // namespace tarn::registry_tool

#endif  // TARN_TARN_MACHINE_REGISTRY_EXPORT_CODEC_H_
