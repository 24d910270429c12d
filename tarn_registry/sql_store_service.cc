// The SQL store's rows of the service: tokens, the audit log and the
// answers kept for retries; none in a store of a schema older than the one
// that keeps them.

#include <optional>

#include "tarn_registry/sql_statements.h"
#include "tarn_registry/sql_store_impl.h"

namespace tarn::registry {

// Stores and finds the service's rows, and decides what a store older than kServiceSince answers.
// There, lookups, walks, revoking and pruning succeed and find nothing, while the inserts and the
// cap go through HasService and fail. Calls that change rows ask Writable first, so its error
// comes before that of the schema. Changes are queued, except for RevokeToken, which has to read
// back whether it revoked anything.
Result<void> SqlStore::HasService() const {
  if (version_at_least(kServiceSince)) return {};
  return std::unexpected(db_->Refusal("holds no tokens table"));
}

// Takes the first row, converted by `read`, and ends the statement there. An empty result can mean
// no such row or a schema without the table; callers cannot tell the two apart.
template <typename Row>
Result<std::optional<Row>> SqlStore::FindOne(StatementId id,
                                             const SqlParams& params,
                                             Row (*read)(const SqlRow&)) {
  std::optional<Row> found;
  if (!version_at_least(kServiceSince)) return found;
  TARN_RETURN_IF_ERROR(Read(id, params, [&](const SqlRow& row) {
    found = read(row);
    return false;
  }));
  return found;
}

Result<void> SqlStore::InsertToken(const TokenRow& t) {
  TARN_RETURN_IF_ERROR(Writable());
  TARN_RETURN_IF_ERROR(HasService());
  return db_->Queue(kInsertToken, SqlParams()
                                      .Text(t.name)
                                      .Bytes(t.digest)
                                      .Text(t.scopes)
                                      .Text(t.created_at)
                                      .OptionalText(t.revoked_at));
}

// The digest is bound as bytes, just as InsertToken stores it: SQLite never finds a text equal to
// a blob, even when their bytes are the same.
Result<std::optional<TokenRow>> SqlStore::FindToken(std::string_view digest) {
  return FindOne<TokenRow>(kFindToken, SqlParams().Bytes(digest), ReadToken);
}

Result<std::optional<TokenRow>> SqlStore::FindTokenNamed(
    std::string_view name) {
  return FindOne<TokenRow>(kFindTokenNamed, SqlParams().Text(name), ReadToken);
}

Result<bool> SqlStore::RevokeToken(std::string_view name, std::string_view at) {
  TARN_RETURN_IF_ERROR(Writable());
  bool revoked = false;
  if (!version_at_least(kServiceSince)) return revoked;
  // Read and not Queue, since the answer depends on the rows that come back: a row means that a
  // token was revoked, and none leaves the result false.
  TARN_RETURN_IF_ERROR(
      Read(kRevokeToken, SqlParams().Text(name).Text(at), [&](const SqlRow&) {
        revoked = true;
        return true;
      }));
  return revoked;
}

Result<void> SqlStore::EachToken(
    const std::function<bool(const TokenRow&)>& visit) {
  if (!version_at_least(kServiceSince)) return {};
  return Read(kTokens, SqlParams(),
              [&](const SqlRow& row) { return visit(ReadToken(row)); });
}

Result<void> SqlStore::InsertAudit(const AuditRow& a) {
  TARN_RETURN_IF_ERROR(Writable());
  TARN_RETURN_IF_ERROR(HasService());
  // Writes the held machines and observations first, so that the entry does not get into the
  // database ahead of them. If that fails, no entry is queued.
  TARN_RETURN_IF_ERROR(Flush());
  return db_->Queue(kInsertAudit, SqlParams()
                                      .Text(a.at)
                                      .Text(a.action)
                                      .Text(a.subject)
                                      .Text(a.detail)
                                      .Text(a.token_name)
                                      .Text(a.remote)
                                      .Text(a.request_id));
}

Result<void> SqlStore::EachAuditSince(
    std::string_view since, const std::function<bool(const AuditRow&)>& visit) {
  if (!version_at_least(kServiceSince)) return {};
  // The same paging as in Pages, which has no place for a text parameter. `since` stays the same
  // for each page and only the id moves on, so entries with equal times are not skipped or
  // repeated between pages.
  for (int64_t after = 0;;) {
    int rows = 0;
    bool stopped = false;
    TARN_RETURN_IF_ERROR(Read(kAuditSinceAfter,
                              SqlParams().Text(since).Int(after),
                              [&](const SqlRow& row) {
                                ++rows;
                                AuditRow audit = ReadAudit(row);
                                after = audit.id;
                                stopped = !visit(audit);
                                return !stopped;
                              }));
    // Ends on a page that is not full; a full one may have more behind it, so it costs another
    // read even when nothing follows.
    if (stopped || rows < kPage) return {};
  }
}

// The token's name is part of the key, so two tokens that use the same key do not get each other's
// answers.
Result<std::optional<IdempotentRow>> SqlStore::FindIdempotent(
    std::string_view token_name, std::string_view key) {
  return FindOne<IdempotentRow>(
      kFindIdempotent, SqlParams().Text(token_name).Text(key), ReadIdempotent);
}

Result<void> SqlStore::PutIdempotent(const IdempotentRow& r) {
  TARN_RETURN_IF_ERROR(Writable());
  TARN_RETURN_IF_ERROR(HasService());
  // The form is stored as its enumerator's number, so renumbering AnswerForm would change what the
  // rows already kept mean.
  return db_->Queue(kPutIdempotent, SqlParams()
                                        .Text(r.token_name)
                                        .Text(r.key)
                                        .Bytes(r.body_digest)
                                        .Text(r.created_at)
                                        .Int(r.status)
                                        .Bytes(r.response)
                                        .Int(int64_t(r.form)));
}

Result<void> SqlStore::PruneIdempotent(std::string_view before) {
  TARN_RETURN_IF_ERROR(Writable());
  if (!version_at_least(kServiceSince)) return {};
  return db_->Queue(kPruneIdempotent, SqlParams().Text(before));
}

Result<void> SqlStore::CapIdempotent(std::string_view token_name,
                                     int64_t bytes) {
  TARN_RETURN_IF_ERROR(Writable());
  TARN_RETURN_IF_ERROR(HasService());
  // kDropped is bound with the same cast that PutIdempotent uses, so the statement need not spell
  // out the number itself.
  return db_->Queue(kCapIdempotent, SqlParams()
                                        .Text(token_name)
                                        .Int(bytes)
                                        .Int(int64_t(AnswerForm::kDropped))
                                        .Bytes(""));
}

}  // namespace tarn::registry
