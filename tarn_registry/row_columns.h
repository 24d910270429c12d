#ifndef TARN_TARN_REGISTRY_ROW_COLUMNS_H_
#define TARN_TARN_REGISTRY_ROW_COLUMNS_H_

// The column lists both stores select, and reading a row of them back: one
// order for every store, kept here so the two cannot drift apart.

#include <algorithm>
#include <string>
#include <string_view>

#include "tarn_registry/store.h"

namespace tarn::registry {

inline constexpr char kMachineColumns[] =
    "machine_id, label, product_id, hardware_address, enrolled_at";
inline constexpr int kMachineColumnCount = static_cast<int>(
    std::ranges::count(std::string_view(kMachineColumns), ',') + 1);
inline constexpr char kObservationColumns[] =
    "observation_id, machine_id, observed_at, event, code, product_id,"
    " hardware_address, internal_address, external_address, key_file,"
    " warnings, changed";

// `columns` with each name prefixed, as "m." in "m.machine_id, m.label".
inline std::string Qualified(std::string_view prefix,
                             std::string_view columns) {
  std::string out;
  while (!columns.empty()) {
    const size_t comma = columns.find(',');
    std::string_view name = columns.substr(0, comma);
    while (name.starts_with(' ')) name.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out.append(prefix).append(name);
    columns = comma == columns.npos ? "" : columns.substr(comma + 1);
  }
  return out;
}

// Every machine (m) with its latest observation (o) on the same row, the
// observation's columns NULL when it has none: one walk for `list`, where
// a server store would otherwise make a round trip per machine. The store
// adds its WHERE, ORDER BY and paging.
inline std::string MachinesWithLastSql() {
  return "SELECT " + Qualified("m.", kMachineColumns) + ", " +
         Qualified("o.", kObservationColumns) +
         " FROM machines m LEFT JOIN observations o ON o.observation_id ="
         " (SELECT max(observation_id) FROM observations"
         " WHERE machine_id = m.machine_id)";
}

// Every machine whose product identifier or hardware address, as the
// expressions `product` and `hardware` fold them, occurs more than once, in
// id order: what `duplicates` groups, in one walk, its rows in proportion
// to the machines rather than to the pairs of them (standard SQL, for
// either store).
inline std::string SharingMachinesSql(std::string_view product,
                                      std::string_view hardware) {
  auto repeated = [](std::string_view folded) {
    const std::string f(folded);
    return f + " IN (SELECT " + f + " FROM machines WHERE " + f +
           " IS NOT NULL GROUP BY " + f + " HAVING count(*) > 1)";
  };
  return "SELECT " + std::string(kMachineColumns) + " FROM machines WHERE " +
         repeated(product) + " OR " + repeated(hardware) +
         " ORDER BY machine_id";
}

// Statements of the same text in both stores (standard SQL).
inline constexpr char kEmptySql[] =
    "SELECT NOT EXISTS (SELECT 1 FROM machines)"
    " AND NOT EXISTS (SELECT 1 FROM observations)";

// `Row` gives Null(column), Int(column), Bytes(column) and
// OptionalBytes(column).
template <typename Row>
MachineRow ReadMachine(const Row& r) {
  MachineRow row;
  row.id = r.Int(0);
  row.label = r.Bytes(1);
  row.identity.product_id = r.OptionalBytes(2);
  row.identity.hardware_address = r.OptionalBytes(3);
  row.enrolled_at = r.Bytes(4);
  return row;
}

// The observation's columns start at `first`.
template <typename Row>
ObservationRow ReadObservation(const Row& r, int first = 0) {
  ObservationRow row;
  row.id = r.Int(first);
  row.machine_id = r.Int(first + 1);
  row.observed_at = r.Bytes(first + 2);
  row.event = r.Bytes(first + 3);
  row.code = r.Bytes(first + 4);
  row.elements.product_id = r.Bytes(first + 5);
  row.elements.hardware_address = r.Bytes(first + 6);
  row.elements.internal_address = r.Bytes(first + 7);
  row.elements.external_address = r.Bytes(first + 8);
  row.key_file = r.Bytes(first + 9);
  row.warnings = r.Bytes(first + 10);
  row.changed = r.Bytes(first + 11);
  return row;
}

// A row of MachinesWithLastSql().
template <typename Row>
std::optional<ObservationRow> ReadLastObservation(const Row& r) {
  if (r.Null(kMachineColumnCount)) return std::nullopt;
  return ReadObservation(r, kMachineColumnCount);
}

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_ROW_COLUMNS_H_
