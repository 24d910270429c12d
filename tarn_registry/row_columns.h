#ifndef TARN_TARN_REGISTRY_ROW_COLUMNS_H_
#define TARN_TARN_REGISTRY_ROW_COLUMNS_H_

// The column lists both stores select, and reading a row of them back: one
// order for every store, kept here so the two cannot drift apart.

#include "tarn_registry/store.h"

namespace tarn::registry {

inline constexpr char kMachineColumns[] =
    "machine_id, label, product_id, hardware_address, enrolled_at";
inline constexpr char kObservationColumns[] =
    "observation_id, machine_id, observed_at, event, code, product_id,"
    " hardware_address, internal_address, external_address, key_file,"
    " warnings, changed";

// Statements of the same text in both stores (standard SQL). The pairs of
// machines that share an identifying element, each once, found by the
// elements themselves: the PostgreSQL store's and an SQLite file's of the
// first schema version.
inline constexpr char kElementSharingPairsSql[] =
    "SELECT a.machine_id, b.machine_id FROM machines a JOIN machines b"
    " ON a.product_id = b.product_id AND a.machine_id < b.machine_id"
    " UNION SELECT a.machine_id, b.machine_id FROM machines a"
    " JOIN machines b ON a.hardware_address = b.hardware_address"
    " AND a.machine_id < b.machine_id ORDER BY 1, 2";
inline constexpr char kEmptySql[] =
    "SELECT NOT EXISTS (SELECT 1 FROM machines)"
    " AND NOT EXISTS (SELECT 1 FROM observations)";

// `Row` gives Int(column), Bytes(column) and OptionalBytes(column).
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

template <typename Row>
ObservationRow ReadObservation(const Row& r) {
  ObservationRow row;
  row.id = r.Int(0);
  row.machine_id = r.Int(1);
  row.observed_at = r.Bytes(2);
  row.event = r.Bytes(3);
  row.code = r.Bytes(4);
  row.elements.product_id = r.Bytes(5);
  row.elements.hardware_address = r.Bytes(6);
  row.elements.internal_address = r.Bytes(7);
  row.elements.external_address = r.Bytes(8);
  row.key_file = r.Bytes(9);
  row.warnings = r.Bytes(10);
  row.changed = r.Bytes(11);
  return row;
}

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_ROW_COLUMNS_H_
