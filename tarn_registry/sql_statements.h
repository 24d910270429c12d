#ifndef TARN_TARN_REGISTRY_SQL_STATEMENTS_H_
#define TARN_TARN_REGISTRY_SQL_STATEMENTS_H_

// The statements of the registry's SQL store, made for one dialect and
// schema version, and reading their rows back: one text for every
// database, but for the parts its dialect gives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn_registry/sql_connection.h"
#include "tarn_registry/sql_store.h"
#include "tarn_registry/store.h"

namespace tarn::registry {

// The columns every statement on machines and on observations selects, and
// inserts, in the order of ReadMachine and ReadObservation.
inline constexpr char kMachineColumns[] =
    "machine_id, label, product_id, hardware_address, enrolled_at";
inline constexpr char kObservationColumns[] =
    "observation_id, machine_id, observed_at, event, code, product_id,"
    " hardware_address, internal_address, external_address, key_file,"
    " warnings, changed";

// Rows fetched at a time when visiting a whole table, so that an export of
// millions of rows never holds more than one page of them.
inline constexpr int kPage = 1000;

enum StatementId : size_t {
  kFindLabel,
  kFindMachine,
  kFindByProduct,
  kFindByHardware,
  kLastObservation,
  kHighestIds,
  kInsertMachine,
  kSetIdentity,
  kInsertObservation,
  kForget,
  kMachinesAfter,
  kMachinesWithLastAfter,
  kObservationsAfter,
  kObservationsOfAfter,
  kSharingMachines,
  kEmpty,
  kMachinesFor,
  kInsertLicence,
  kFindLicence,
  kRevokeLicence,
  kLiveLicences,
  kRevokedMark,
  kLicencesAfter,
  kLicencesOfAfter,
  kInsertToken,
  kFindToken,
  kFindTokenNamed,
  kRevokeToken,
  kTokens,
  kInsertAudit,
  kAuditSinceAfter,
  kFindIdempotent,
  kPutIdempotent,
  kPruneIdempotent,
  kCapIdempotent,
  kStatementCount,
};

// The text of every statement, by StatementId, for a schema of `version`
// (its idempotency rows of AnswerForm from dialect.answer_forms_since on).
std::vector<std::string> Statements(const SqlDialect& dialect, int64_t version);

// A row of the machine columns every statement on machines selects.
MachineRow ReadMachine(const SqlRow& row);
// A row of the observation columns, from column `first` on.
ObservationRow ReadObservation(const SqlRow& row, int first = 0);
// A row of the licence columns.
LicenceRow ReadLicence(const SqlRow& row);
// Rows of the token, audit and idempotency columns.
TokenRow ReadToken(const SqlRow& row);
AuditRow ReadAudit(const SqlRow& row);
IdempotentRow ReadIdempotent(const SqlRow& row);
// A row of kMachinesWithLastAfter: the machine's latest observation, none
// when it has none.
std::optional<ObservationRow> ReadLastObservation(const SqlRow& row);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_SQL_STATEMENTS_H_
