#ifndef TARN_TARN_REGISTRY_STORE_ROWS_H_
#define TARN_TARN_REGISTRY_STORE_ROWS_H_

// The rows a store keeps, and what every part of its interface promises
// (store.h gathers the parts: the decision's rows, licences, the service's
// rows, walks, loading and transactions).
//
// Every method but Rollback runs inside a transaction the caller began
// (Transaction, store.h), and fails with an ErrorValue that names the store
// and never holds a password; its kind (error_value.h) tells a busy store,
// a damaged one and a lost connection apart. After a failure the caller
// rolls back: the transaction's writes are undone, and no row is half
// written.
//
// A write (InsertMachine, SetIdentity, InsertObservation) may only be
// queued, where the database takes statements in a pipeline: its failure
// (a label taken, a lost connection) is then reported by the next read or
// by Commit, and fails the transaction all the same. Ids are picked by the
// store, the highest so far plus one, so that a queued insert need not be
// waited for.
//
// Not for use by two threads at once; several processes may use one
// registry, each through its own store. A store holds no key: an
// observation names the key file that opened it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn_registry/decision.h"
#include "utils/base/error_value.h"

namespace tarn::registry {

using utils::Result;

// One code received for a machine.
struct ObservationRow {
  int64_t id = 0;
  int64_t machine_id = 0;
  std::string observed_at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::string event;        // one of kEventNames (decision.h)
  std::string code;         // as received
  Elements elements;
  std::string key_file;  // the name of the key file that opened it
  std::string warnings;  // the opening library's warning ids, ","-joined
  std::string changed;   // element names changed since the last one, ","

  friend bool operator==(const ObservationRow&,
                         const ObservationRow&) = default;
};

// One licence the desk issued: what its file says, kept beside the file's
// exact bytes so that it can be listed and handed out again. Times are UTC,
// "YYYY-MM-DDTHH:MM:SSZ", and so compare as text.
struct LicenceRow {
  std::string licence_id;  // 32 lowercase hex digits
  // The machine it was issued to; none once that machine is forgotten.
  std::optional<int64_t> machine_id;
  std::string label;  // the machine's label when issued
  std::string product;
  std::string features;  // the payload's "features" object, as written there
  std::string issued_at;
  std::string not_before;
  std::optional<std::string> expires_at;  // none: perpetual
  std::string match;                      // "any" or "all"
  std::string key_id;                     // the signing key's id
  std::string file;                       // the licence file, byte for byte
  std::optional<std::string> revoked_at;

  friend bool operator==(const LicenceRow&, const LicenceRow&) = default;
};

// A bearer token of the service, as the store keeps it: its SHA-256, never
// the token itself.
struct TokenRow {
  std::string name;
  std::string digest;  // SHA-256 of the token, 32 bytes
  std::string scopes;  // ","-joined, in the order of kScopeNames (tokens.h)
  std::string created_at;
  std::optional<std::string> revoked_at;

  friend bool operator==(const TokenRow&, const TokenRow&) = default;
};

// One write, as the audit log keeps it.
struct AuditRow {
  int64_t id = 0;
  std::string at;
  std::string action;      // "enroll", "forget", "licence-issue", ...
  std::string subject;     // the label, licence id or token name written
  std::string detail;      // the event, say; "" where there is none
  std::string token_name;  // "-" from the command line
  std::string remote;      // the client's address; "local"
  std::string request_id;  // "-" from the command line

  friend bool operator==(const AuditRow&, const AuditRow&) = default;
};

// How a kept answer's bytes hold it: as written (the rows of a schema
// before the forms), deflated, or dropped to keep a token's cap, of which
// its key and digest stay for the retry to be told.
enum class AnswerForm : int64_t { kPlain = 0, kDeflated = 1, kDropped = 2 };

// The answer a write request got, kept for a retry of it under the same
// Idempotency-Key.
struct IdempotentRow {
  std::string token_name;
  std::string key;
  std::string body_digest;  // SHA-256 of the method, route and body
  std::string created_at;
  int64_t status = 0;
  std::string response;
  AnswerForm form = AnswerForm::kPlain;

  friend bool operator==(const IdempotentRow&, const IdempotentRow&) = default;
};

// What a batch of codes will look up (BatchRows::EachMachineFor): labels,
// and identifying elements as received.
struct LookupKeys {
  std::vector<std::string> labels;
  std::vector<std::string> product_ids;
  std::vector<std::string> hardware_addresses;
};

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_STORE_ROWS_H_
