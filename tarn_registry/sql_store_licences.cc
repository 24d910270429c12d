// The SQL store's licences: none in a store of a schema older than the one
// that keeps them.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarn_registry/sql_statements.h"
#include "tarn_registry/sql_store_impl.h"

namespace tarn::registry {

// Refuses where the schema has no licences table, while the lookups below just find none: a
// licence dropped in silence would pass for a stored one.
Result<void> SqlStore::InsertLicence(const LicenceRow& l) {
  TARN_RETURN_IF_ERROR(Writable());
  if (!HasLicences()) {
    return std::unexpected(db_->Refusal("holds no licences table"));
  }
  // After the rows held: it may refer to a machine among them.
  TARN_RETURN_IF_ERROR(Flush());
  // Values are bound by position, so their order must stay that of kInsertLicence's parameters.
  return db_->Queue(kInsertLicence, SqlParams()
                                        .Text(l.licence_id)
                                        .OptionalInt(l.machine_id)
                                        .Text(l.label)
                                        .Text(l.product)
                                        .Text(l.features)
                                        .Text(l.issued_at)
                                        .Text(l.not_before)
                                        .OptionalText(l.expires_at)
                                        .Text(l.match)
                                        .Text(l.key_id)
                                        .Bytes(l.file)
                                        .OptionalText(l.revoked_at));
}

Result<std::optional<LicenceRow>> SqlStore::FindLicence(
    std::string_view licence_id) {
  std::optional<LicenceRow> found;
  if (!HasLicences()) return found;
  TARN_RETURN_IF_ERROR(
      Read(kFindLicence, SqlParams().Text(licence_id), [&](const SqlRow& row) {
        found = ReadLicence(row);
        return false;
      }));
  return found;
}

// Learns the outcome from the rows that come back: one row is enough for true, and none leaves the
// answer false, as does a schema without licences.
Result<bool> SqlStore::RevokeLicence(std::string_view licence_id,
                                     std::string_view at) {
  TARN_RETURN_IF_ERROR(Writable());
  bool revoked = false;
  if (!HasLicences()) return revoked;
  TARN_RETURN_IF_ERROR(Read(kRevokeLicence,
                            SqlParams().Text(licence_id).Text(at),
                            [&](const SqlRow&) {
                              revoked = true;
                              return true;
                            }));
  return revoked;
}

// What counts as live is judged by the caller's `now`. The whole list is held in memory, without
// the paging of the walks below.
Result<std::vector<LicenceRow>> SqlStore::LiveLicences(int64_t machine_id,
                                                       std::string_view now) {
  std::vector<LicenceRow> live;
  if (!HasLicences()) return live;
  TARN_RETURN_IF_ERROR(Read(kLiveLicences,
                            SqlParams().Int(machine_id).Text(now),
                            [&](const SqlRow& row) {
                              live.push_back(ReadLicence(row));
                              return true;
                            }));
  return live;
}

Result<RevokedMark> SqlStore::Revoked() {
  RevokedMark mark;
  if (!HasLicences()) return mark;
  TARN_RETURN_IF_ERROR(Read(kRevokedMark, SqlParams(), [&](const SqlRow& row) {
    mark.count = row.Int(0);
    mark.latest = row.OptionalBytes(1);
    return false;
  }));
  return mark;
}

Result<void> SqlStore::EachLicence(
    const std::function<bool(const LicenceRow&)>& visit) {
  return LicencePages(kLicencesAfter, std::nullopt, visit);
}

Result<void> SqlStore::EachLicenceOf(
    int64_t machine_id, const std::function<bool(const LicenceRow&)>& visit) {
  return LicencePages(kLicencesOfAfter, machine_id, visit);
}

// Each round asks for the rows after the last pair of issued_at and licence_id seen. The id
// settles ties: by time alone, a page ending among licences issued at the same moment would skip
// the rest of them.
Result<void> SqlStore::LicencePages(
    StatementId id, std::optional<int64_t> machine_id,
    const std::function<bool(const LicenceRow&)>& visit) {
  if (!HasLicences()) return {};
  std::string after_time, after_id;
  for (;;) {
    SqlParams params;
    // The machine is bound before the keys, so kLicencesOfAfter takes three parameters and
    // kLicencesAfter two.
    if (machine_id) params.Int(*machine_id);
    // Copies: the parameters are views, and the visit moves the keys on.
    const std::string time = after_time, licence = after_id;
    params.Text(time).Text(licence);
    int rows = 0;
    // The row count cannot tell a stop from a full page: a visitor that stops at row 1000 would
    // otherwise be called again for the next page.
    bool stopped = false;
    TARN_RETURN_IF_ERROR(Read(id, params, [&](const SqlRow& row) {
      ++rows;
      LicenceRow licence_row = ReadLicence(row);
      if (!visit(licence_row)) {
        stopped = true;
        return false;
      }
      after_time = std::move(licence_row.issued_at);
      after_id = std::move(licence_row.licence_id);
      return true;
    }));
    // A short page is the last. With 2500 licences the pages hold 1000, 1000 and 500; with exactly
    // 2000, a third page of no rows ends the walk. This relies on the statements fetching kPage
    // rows at a time.
    if (stopped || rows < kPage) return {};
  }
}

}  // namespace tarn::registry
