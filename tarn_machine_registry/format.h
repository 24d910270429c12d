#ifndef TARN_TARN_MACHINE_REGISTRY_FORMAT_H_
#define TARN_TARN_MACHINE_REGISTRY_FORMAT_H_

// What tarn_machine_registry writes: one block of text or one JSON object
// per code, machine, observation or group; and the export lines with the
// parser that reads them back.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarn_registry/registry.h"
#include "tarn_registry/store.h"
#include "utils/base/error_value.h"

namespace tarn::registry_tool {

// Where a code came from: line `index` of standard input, or the argument
// at place `index`.
struct Source {
  bool from_stdin = false;
  size_t index = 0;
};

// The result for one code given to enroll or check.
struct CodeReport {
  Source source;
  bool enroll = false;
  std::string label;  // enroll: the label given
  // Set when the code did not open (or the line held no code): why.
  std::optional<std::string> unopened;
  // Set when the line was refused before any code was opened (its label,
  // its length, no code): the line as read. `unopened` says why.
  std::optional<std::string> refused_line;
  // When it opened.
  registry::Received received;
  registry::Outcome outcome;
};

// One line of text (two when the code opened), or one JSON object. A
// refused line has a JSON object only (its text goes to standard error).
std::string FormatCode(const CodeReport& report, bool json);

// A machine with its last observation, for show and list. `observations`
// is the number of them, or nullopt where not counted (list).
std::string FormatMachine(const registry::MachineRow& machine,
                          const std::optional<registry::ObservationRow>& last,
                          std::optional<size_t> observations, bool json);

// One observation, for history.
std::string FormatObservation(std::string_view label,
                              const registry::ObservationRow& observation,
                              bool json);

std::string FormatGroup(const registry::SharedGroup& group, bool json);

// Export: one line per machine, then one per observation, every field of
// the row. ParseExportLine gives back exactly the row, so that an export of
// an import is byte for byte the export it came from.
std::string ExportMachine(const registry::MachineRow& machine);
std::string ExportObservation(const registry::ObservationRow& observation);
using ExportRow = std::variant<registry::MachineRow, registry::ObservationRow>;
std::expected<ExportRow, utils::ErrorValue> ParseExportLine(
    std::string_view line);

// Whether `time` is of the form the stores write, "YYYY-MM-DDTHH:MM:SSZ",
// and a real date and time. Import refuses other times; text output quotes
// them.
bool IsStoreTime(std::string_view time);

// `bytes` as a JSON string, one character per byte: control characters
// escaped, bytes from 0x80 up as \u0080 to \u00ff, so the output is ASCII
// (as tarn_machine_id_open --json writes elements).
std::string JsonBytes(std::string_view bytes);
// UTF-8 `text` as a JSON string: only quotes, backslashes and control
// characters escaped.
std::string JsonUtf8(std::string_view text);

}  // namespace tarn::registry_tool

#endif  // TARN_TARN_MACHINE_REGISTRY_FORMAT_H_
