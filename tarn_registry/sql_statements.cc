#include "tarn_registry/sql_statements.h"

#include <algorithm>
#include <string_view>

namespace tarn::registry {
namespace {
constexpr int Count(std::string_view columns) {
  return static_cast<int>(std::ranges::count(columns, ',') + 1);
}
constexpr int kMachineColumnCount = Count(kMachineColumns);
constexpr char kLicenceColumns[] =
    "licence_id, machine_id, label, product, features, issued_at,"
    " not_before, expires_at, match_policy, key_id, file, revoked_at";
constexpr char kTokenColumns[] = "name, digest, scopes, created_at, revoked_at";
constexpr char kAuditColumns[] =
    "audit_id, at, action, subject, detail, token_name, remote, request_id";
constexpr char kIdempotentColumns[] =
    "token_name, idempotency_key, body_digest, created_at, status, response,"
    " answer_form";

// "$1, $2, ..." for each of `columns`: the values of an insert of them.
std::string Placeholders(std::string_view columns) {
  std::string out;
  for (int n = 1; n <= Count(columns); ++n) {
    out += (n == 1 ? "$" : ", $") + std::to_string(n);
  }
  return out;
}

// `columns` with each name prefixed, as "m." in "m.machine_id, m.label".
std::string Qualified(std::string_view prefix, std::string_view columns) {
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

}  // namespace

MachineRow ReadMachine(const SqlRow& r) {
  MachineRow row;
  row.id = r.Int(0);
  row.label = r.Bytes(1);
  row.identity.product_id = r.OptionalBytes(2);
  row.identity.hardware_address = r.OptionalBytes(3);
  row.enrolled_at = r.Bytes(4);
  return row;
}

ObservationRow ReadObservation(const SqlRow& r, int first) {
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

LicenceRow ReadLicence(const SqlRow& r) {
  LicenceRow row;
  row.licence_id = r.Bytes(0);
  if (!r.Null(1)) row.machine_id = r.Int(1);
  row.label = r.Bytes(2);
  row.product = r.Bytes(3);
  row.features = r.Bytes(4);
  row.issued_at = r.Bytes(5);
  row.not_before = r.Bytes(6);
  row.expires_at = r.OptionalBytes(7);
  row.match = r.Bytes(8);
  row.key_id = r.Bytes(9);
  row.file = r.Bytes(10);
  row.revoked_at = r.OptionalBytes(11);
  return row;
}

TokenRow ReadToken(const SqlRow& r) {
  TokenRow row;
  row.name = r.Bytes(0);
  row.digest = r.Bytes(1);
  row.scopes = r.Bytes(2);
  row.created_at = r.Bytes(3);
  row.revoked_at = r.OptionalBytes(4);
  return row;
}

AuditRow ReadAudit(const SqlRow& r) {
  AuditRow row;
  row.id = r.Int(0);
  row.at = r.Bytes(1);
  row.action = r.Bytes(2);
  row.subject = r.Bytes(3);
  row.detail = r.Bytes(4);
  row.token_name = r.Bytes(5);
  row.remote = r.Bytes(6);
  row.request_id = r.Bytes(7);
  return row;
}

IdempotentRow ReadIdempotent(const SqlRow& r) {
  IdempotentRow row;
  row.token_name = r.Bytes(0);
  row.key = r.Bytes(1);
  row.body_digest = r.Bytes(2);
  row.created_at = r.Bytes(3);
  row.status = r.Int(4);
  row.response = r.Bytes(5);
  row.form = static_cast<AnswerForm>(r.Int(6));
  return row;
}

std::optional<ObservationRow> ReadLastObservation(const SqlRow& row) {
  if (row.Null(kMachineColumnCount)) return std::nullopt;
  return ReadObservation(row, kMachineColumnCount);
}

namespace {

// How the statements test and write the elements a machine is found by:
// through their keys where the dialect keeps them (SqlDialect::key_of) and
// the schema has them (`keyed`), else by the folded elements alone.
struct ElementSql {
  const SqlDialect& d;
  bool keyed;

  // The element's column equal to `param`, both folded.
  std::string Equals(const ElementColumn& c, std::string_view param) const {
    std::string test = d.fold(c.column) + " = " + d.fold(param);
    if (!keyed) return test;
    return std::string(c.key) + " = " + d.key_of(d.fold(param)) + " AND " +
           test;
  }
  // Written with an element: its key, as a value or as an assignment.
  std::string Keys(std::string_view product, std::string_view hardware,
                   bool assign) const {
    if (!keyed) return std::string();
    auto one = [&](const ElementColumn& c, std::string_view param) {
      const std::string key = d.key_of(d.fold(param));
      return assign ? std::string(c.key) + " = " + key : key;
    };
    return ", " + one(kProductColumn, product) + ", " +
           one(kHardwareColumn, hardware);
  }
  // Every machine whose product identifier or hardware address, folded
  // (or its key), occurs more than once, in id order: what `duplicates`
  // groups, its rows in proportion to the machines rather than to the
  // pairs of them.
  std::string Repeated(const ElementColumn& c) const {
    const std::string f = keyed ? std::string(c.key) : d.fold(c.column);
    return f + " IN (SELECT " + f + " FROM machines WHERE " + f +
           " IS NOT NULL GROUP BY " + f + " HAVING count(*) > 1)";
  }
};

// The end of a statement that reads a page of rows.
std::string PageLimit() { return " LIMIT " + std::to_string(kPage); }

// The statements on machines and observations.
void MachineStatements(const ElementSql& e, std::vector<std::string>& s) {
  const std::string machine = kMachineColumns;
  const std::string observation = kObservationColumns;
  const std::string page = PageLimit();
  // Every machine (m) with its latest observation (o) on the same row, the
  // observation's columns NULL when it has none: one walk for `list`.
  const std::string with_last =
      "SELECT " + Qualified("m.", kMachineColumns) + ", " +
      Qualified("o.", kObservationColumns) +
      " FROM machines m LEFT JOIN observations o ON o.observation_id ="
      " (SELECT max(observation_id) FROM observations"
      " WHERE machine_id = m.machine_id)";

  s[kFindLabel] = "SELECT " + machine + " FROM machines WHERE label = $1";
  s[kFindMachine] =
      "SELECT " + machine + " FROM machines WHERE machine_id = $1";
  // An index lookup each, in id order, so that a read may stop early.
  s[kFindByProduct] = "SELECT " + machine + " FROM machines WHERE " +
                      e.Equals(kProductColumn, "$1") + " ORDER BY machine_id";
  s[kFindByHardware] = "SELECT " + machine + " FROM machines WHERE " +
                       e.Equals(kHardwareColumn, "$1") + " ORDER BY machine_id";
  s[kLastObservation] = "SELECT " + observation +
                        " FROM observations WHERE machine_id = $1"
                        " ORDER BY observation_id DESC LIMIT 1";
  s[kHighestIds] =
      "SELECT (SELECT COALESCE(MAX(machine_id), 0) FROM machines),"
      " (SELECT COALESCE(MAX(observation_id), 0) FROM observations)";
  s[kInsertMachine] = "INSERT INTO machines (" + machine +
                      (e.keyed ? ", product_key, hardware_key" : "") +
                      ") VALUES (" + Placeholders(kMachineColumns) +
                      e.Keys("$3", "$4", false) + ")";
  s[kSetIdentity] =
      "UPDATE machines SET product_id = $2, hardware_address = $3" +
      e.Keys("$2", "$3", true) + " WHERE machine_id = $1";
  s[kInsertObservation] = "INSERT INTO observations (" + observation +
                          ") VALUES (" + Placeholders(kObservationColumns) +
                          ")";
  s[kForget] = "DELETE FROM machines WHERE label = $1 RETURNING machine_id";
  s[kMachinesAfter] = "SELECT " + machine +
                      " FROM machines WHERE machine_id > $1"
                      " ORDER BY machine_id" +
                      page;
  s[kMachinesWithLastAfter] =
      with_last + " WHERE m.machine_id > $1 ORDER BY m.machine_id" + page;
  s[kObservationsAfter] = "SELECT " + observation +
                          " FROM observations WHERE observation_id > $1"
                          " ORDER BY observation_id" +
                          page;
  s[kObservationsOfAfter] =
      "SELECT " + observation +
      " FROM observations WHERE machine_id = $1 AND observation_id > $2"
      " ORDER BY observation_id" +
      page;
  s[kSharingMachines] = "SELECT " + machine + " FROM machines WHERE " +
                        e.Repeated(kProductColumn) + " OR " +
                        e.Repeated(kHardwareColumn) + " ORDER BY machine_id";
  s[kEmpty] =
      "SELECT NOT EXISTS (SELECT 1 FROM machines)"
      " AND NOT EXISTS (SELECT 1 FROM observations)";
  // Where the store fetches in bulk: labels, then elements already folded,
  // as arrays.
  if (e.d.fetches_in_bulk) {
    s[kMachinesFor] = with_last + " WHERE m.label = ANY($1) OR " +
                      e.d.fold("m.product_id") + " = ANY($2) OR " +
                      e.d.fold("m.hardware_address") +
                      " = ANY($3) ORDER BY m.machine_id";
  }
}

// The statements on licences, from kLicencesSince on.
void LicenceStatements(std::vector<std::string>& s) {
  s[kEmpty] += " AND NOT EXISTS (SELECT 1 FROM licences)";
  const std::string licence = kLicenceColumns;
  const std::string issue_order = " ORDER BY issued_at, licence_id";
  s[kInsertLicence] = "INSERT INTO licences (" + licence + ") VALUES (" +
                      Placeholders(kLicenceColumns) + ")";
  s[kFindLicence] =
      "SELECT " + licence + " FROM licences WHERE licence_id = $1";
  s[kRevokeLicence] =
      "UPDATE licences SET revoked_at = $2"
      " WHERE licence_id = $1 AND revoked_at IS NULL RETURNING licence_id";
  s[kLiveLicences] = "SELECT " + licence +
                     " FROM licences WHERE machine_id = $1"
                     " AND revoked_at IS NULL"
                     " AND (expires_at IS NULL OR expires_at > $2)" +
                     issue_order;
  s[kRevokedMark] =
      "SELECT COUNT(*), MAX(revoked_at) FROM licences"
      " WHERE revoked_at IS NOT NULL";
  // Pages in issue order, each after the last (issued_at, licence_id).
  s[kLicencesAfter] = "SELECT " + licence +
                      " FROM licences WHERE (issued_at, licence_id) >"
                      " ($1, $2)" +
                      issue_order + PageLimit();
  s[kLicencesOfAfter] = "SELECT " + licence +
                        " FROM licences WHERE machine_id = $1 AND"
                        " (issued_at, licence_id) > ($2, $3)" +
                        issue_order + PageLimit();
}

// The statements on the service's tables, from kServiceSince on; `forms`:
// the idempotency rows have their answer_form (older ones read as plain,
// and are never written: writing migrates first).
void ServiceStatements(std::vector<std::string>& s, bool forms) {
  const std::string token = kTokenColumns;
  s[kInsertToken] = "INSERT INTO tokens (" + token + ") VALUES (" +
                    Placeholders(kTokenColumns) + ")";
  s[kFindToken] = "SELECT " + token + " FROM tokens WHERE digest = $1";
  s[kFindTokenNamed] = "SELECT " + token + " FROM tokens WHERE name = $1";
  s[kRevokeToken] =
      "UPDATE tokens SET revoked_at = $2"
      " WHERE name = $1 AND revoked_at IS NULL RETURNING name";
  s[kTokens] = "SELECT " + token + " FROM tokens ORDER BY name";
  // Writers exclude each other (Store::BeginWrite): the highest id plus one
  // is free.
  s[kInsertAudit] =
      "INSERT INTO audit (" + std::string(kAuditColumns) +
      ") SELECT COALESCE(MAX(audit_id), 0) + 1, $1, $2, $3, $4, $5, $6, $7"
      " FROM audit";
  s[kAuditSinceAfter] = "SELECT " + std::string(kAuditColumns) +
                        " FROM audit WHERE at >= $1 AND audit_id > $2"
                        " ORDER BY audit_id" +
                        PageLimit();
  const std::string idempotent = kIdempotentColumns;
  s[kFindIdempotent] =
      "SELECT " +
      (forms ? idempotent
             : idempotent.substr(0, idempotent.rfind(',')) + ", 0") +
      " FROM idempotency WHERE token_name = $1 AND idempotency_key = $2";
  // Each answer of a token is kept after those before it (kept_order):
  // writers exclude each other, the highest plus one is the next.
  s[kPutIdempotent] =
      "INSERT INTO idempotency (" + idempotent + ", kept_order) SELECT " +
      Placeholders(kIdempotentColumns) +
      ", COALESCE(MAX(kept_order), 0) + 1 FROM idempotency"
      " WHERE token_name = $1"
      " ON CONFLICT (token_name, idempotency_key) DO UPDATE SET"
      " body_digest = excluded.body_digest, created_at = excluded.created_at,"
      " status = excluded.status, response = excluded.response,"
      " answer_form = excluded.answer_form, kept_order = excluded.kept_order";
  s[kPruneIdempotent] = "DELETE FROM idempotency WHERE created_at < $1";
  // A running sum of the token's answers, newest first: those past $2
  // bytes become $3, their bytes $4. No two of a token's rows tie in
  // kept_order but those kept before it (0), which sort by key.
  s[kCapIdempotent] =
      "UPDATE idempotency SET answer_form = $3, response = $4"
      " WHERE token_name = $1 AND idempotency_key IN ("
      "SELECT idempotency_key FROM (SELECT idempotency_key,"
      " SUM(LENGTH(response)) OVER"
      " (ORDER BY kept_order DESC, idempotency_key DESC) AS newer"
      " FROM idempotency WHERE token_name = $1 AND answer_form <> $3)"
      " AS kept WHERE newer > $2)";
}

}  // namespace

// The statements for a schema of `version`. A store of an older version is
// only ever read (writing migrates it first), and where the keys of its
// elements are not yet those of the folded elements it is searched by the
// folded elements alone, a walk of the table.
std::vector<std::string> Statements(const SqlDialect& d, int64_t version) {
  std::vector<std::string> s(kStatementCount);
  MachineStatements(ElementSql{d, d.key_of && version >= d.keys_since}, s);
  // Older stores have no licences table; the store reads none from them.
  if (version < kLicencesSince) return s;
  LicenceStatements(s);
  if (version < kServiceSince) return s;
  ServiceStatements(s, version >= d.answer_forms_since);
  return s;
}

}  // namespace tarn::registry
