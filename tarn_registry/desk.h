#ifndef TARN_TARN_REGISTRY_DESK_H_
#define TARN_TARN_REGISTRY_DESK_H_

// The desk's operations over a store that the tool and the daemon share:
// issuing and revoking licences, the signed list of revocations, the
// signing key, the service's tokens and the audit log. Each takes plain
// values; those that write do so with their audit row inside the caller's
// write transaction, which a refusal leaves unwritten.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_licence/signing.h"
#include "tarn_registry/licence_rules.h"
#include "tarn_registry/licence_terms.h"
#include "tarn_registry/store.h"
#include "tarn_registry/tokens.h"
#include "utils/base/error_value.h"

namespace tarn::registry {

// What issuing decided for a label.
struct Issued {
  IssueOutcome outcome = IssueOutcome::kIssue;
  // Why it was refused, as the tool says it.
  std::string refusal;
  LicenceRow row;  // kIssue: the licence, recorded
};
// The licence of `terms`, as CheckTerms made them (the caller checks them
// first, at its own time), signed with `key` for the machine enrolled as
// `label` and recorded with an audit row by `actor`; one that shares an
// element with another label only with `allow_duplicate`, none whose file
// a host would refuse as too large (kTooLarge).
utils::Result<Issued> IssueLicence(Store& store, std::string_view label,
                                   licence::Licence terms, bool allow_duplicate,
                                   const licence::PrivateKey& key,
                                   const Actor& actor);

enum class RevokeOutcome { kRevoked, kAlreadyRevoked, kNotFound };
struct Revocation {
  RevokeOutcome outcome = RevokeOutcome::kNotFound;
  // When it was revoked: `now`, or the first time (kAlreadyRevoked).
  std::string revoked_at;
};
// Revokes the licence `licence_id` at `now`, with an audit row by `actor`.
// Revoked already, it is left as it was: the first time is kept.
utils::Result<Revocation> RevokeLicence(Store& store,
                                        std::string_view licence_id,
                                        const Actor& actor,
                                        std::string_view now);

// Whether the revocation list made at `now` (seconds) names `licence`:
// revoked, and perpetual or not expired kClockSlack (verdict.h) before
// `now`. A host whose clock is within that of the list's issue time
// (else it finds its clock behind) finds the licence expired without it.
bool OnRevocationList(const LicenceRow& licence, int64_t now);

// The signed list of the revoked licences a host may still be shown
// (OnRevocationList), made at `now`, read in a transaction of its own.
struct SignedList {
  std::string file;
  // Set, and nothing signed, when there are more than a host reads
  // (licence::kMaxRevoked): as the tool says it.
  std::string refusal;
  // When the first licence listed leaves the list by expiring, if any
  // does: a list kept for later is signed again from then.
  std::optional<int64_t> next_change;
};
utils::Result<SignedList> SignedRevocations(Store& store,
                                            const licence::PrivateKey& key,
                                            int64_t now);

// OpenSSL's own prompt on the terminal, as LoadSigningKey's `otherwise`
// for a tool or daemon started by hand.
utils::Result<std::string> PassphraseFromTerminal();

// The private key of the file `path`. Its passphrase, when it is
// encrypted, is the first line of `passphrase_file`; without one, what
// `otherwise` gives (the tool's prompt on a terminal), or none.
utils::Result<licence::PrivateKey> LoadSigningKey(
    const std::string& path, const std::optional<std::string>& passphrase_file,
    licence::PassphraseSource otherwise = {});

// A new token named `name` (TokenNameProblem has none) for `scopes`, made
// `now` with an audit row by `actor`. Only its digest is stored.
struct AddedToken {
  // Set when the name is taken, by a live or a revoked token: nothing made.
  std::optional<TokenRow> taken;
  // The token itself, to be shown once; the caller wipes it.
  std::string secret;
  TokenRow row;
};
utils::Result<AddedToken> AddToken(Store& store, std::string_view name,
                                   Scopes scopes, const Actor& actor,
                                   std::string_view now);
// Revokes the token `name` at `now`, with an audit row by `actor`, as
// RevokeLicence does a licence.
utils::Result<Revocation> RevokeToken(Store& store, std::string_view name,
                                      const Actor& actor, std::string_view now);

// The time from which to read the audit log, as the store compares it,
// from YYYY-MM-DD (its first second) or YYYY-MM-DDTHH:MM:SSZ; none when
// `given` is neither.
std::optional<std::string> AuditSince(std::string_view given);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_DESK_H_
