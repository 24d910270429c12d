#ifndef TARN_TARN_MACHINE_REGISTRY_FORMAT_H_
#define TARN_TARN_MACHINE_REGISTRY_FORMAT_H_

// What tarn_machine_registry writes: one block of text or one JSON object
// per code, machine, observation or group. The export is in
// export_codec.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_registry/registry.h"
#include "tarn_registry/store.h"

namespace tarn::registry_tool {

// Where a code came from: line `index` of standard input, or the argument
// at place `index`.
struct Source {
  bool from_stdin = false;
  size_t index = 0;
  // Set by the service: "line" (of a text body, from 1) or "entry" (of a
  // JSON body's list, from 0).
  std::string_view name = {};
};

// The result for one code given to enroll or check.
struct CodeReport {
  Source source;
  bool enroll = false;
  std::string label;              // enroll: the label given
  registry::EnrollPolicy policy;  // enroll: what it may do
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

// One licence for `licence list`, its state at `now`: a line of text, or a
// JSON object of id, label, product, issued, expires (null: perpetual) and
// state.
std::string FormatLicence(const registry::LicenceRow& licence,
                          std::string_view now, bool json);
// The line `licence issue` writes to standard error.
std::string FormatIssued(const registry::LicenceRow& licence);

// One row of the audit log: a line of text, or a JSON object (service.cc).
std::string FormatAudit(const registry::AuditRow& row, bool json);

// `bytes` as a JSON string, one character per byte: control characters
// escaped, bytes from 0x80 up as \u0080 to \u00ff, so the output is ASCII
// (as tarn_machine_id_open --json writes elements).
std::string JsonBytes(std::string_view bytes);
// UTF-8 `text` as a JSON string: only quotes, backslashes and control
// characters escaped.
std::string JsonUtf8(std::string_view text);

// A JSON object of members appended in order, ended as one line: what
// --json writes for each result, and each line of an export. Names and
// Bytes values are written as JsonBytes writes them, Utf8 values as
// JsonUtf8 does.
class JsonObject {
 public:
  JsonObject() : text_("{") {}

  JsonObject& Bytes(std::string_view name, std::string_view value);
  JsonObject& Utf8(std::string_view name, std::string_view value);
  // null where there is no value.
  JsonObject& OptionalBytes(std::string_view name,
                            const std::optional<std::string>& value);
  JsonObject& OptionalUtf8(std::string_view name,
                           const std::optional<std::string>& value);
  JsonObject& Int(std::string_view name, int64_t value);
  JsonObject& Bool(std::string_view name, bool value);
  // The four elements of a machine code, as bytes, each under its name.
  JsonObject& Elements(const registry::Elements& elements);
  // Arrays of byte strings and of UTF-8 ones.
  JsonObject& Names(std::string_view name,
                    const std::vector<std::string_view>& values);
  JsonObject& Utf8s(std::string_view name,
                    const std::vector<std::string_view>& values);
  // `raw` is JSON already.
  JsonObject& Raw(std::string_view name, std::string_view raw);
  std::string Line() &&;

 private:
  JsonObject& Array(std::string_view name,
                    const std::vector<std::string_view>& values, bool utf8);
  void Name(std::string_view name);

  std::string text_;
};

}  // namespace tarn::registry_tool

#endif  // TARN_TARN_MACHINE_REGISTRY_FORMAT_H_
