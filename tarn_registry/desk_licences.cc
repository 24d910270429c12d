// The desk's licences: issued to an enrolled machine, and the signed list
// of those revoked (revoking one is in desk_revoke.cc); the signing key.
// The key never leaves this process: the store keeps its key id only.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "tarn_licence/limits.h"
#include "tarn_licence/payload.h"
#include "tarn_licence/utc_time.h"
#include "tarn_licence/verdict.h"
#include "tarn_registry/desk.h"
#include "utils/base/regular_file.h"
#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

// A passphrase is one line; a larger file holds none.
constexpr size_t kMaxPassphraseFile = 4096;

// The passphrase from a file (its first line), read only when the key
// turns out to be encrypted.
utils::Result<std::string> PassphraseFromFile(const std::string& path) {
  // The context names the file in the messages built here, and never its content, which is secret.
  const std::string context = "passphrase file " + utils::QuoteForMessage(path);
  TARN_ASSIGN_OR_RETURN(utils::ScopedFd fd,
                        utils::OpenRegularFile(path, context));
  TARN_ASSIGN_OR_RETURN(std::string text,
                        utils::ReadUpTo(fd.get(), kMaxPassphraseFile, context));
  // A file of exactly kMaxPassphraseFile bytes is still taken. What was read of a larger one may
  // hold the passphrase too, so it is wiped before the error goes back.
  if (text.size() > kMaxPassphraseFile) {
    OPENSSL_cleanse(text.data(), text.size());
    return std::unexpected(utils::ContextError(
        context,
        "larger than " + std::to_string(kMaxPassphraseFile) + " bytes"));
  }
  // With "secret\r\nmore" the newline is at 7 and the end steps back over the '\r' to 6, which
  // leaves "secret". Without a newline the whole text is the line. An empty first line gives an
  // empty passphrase, not an error, and the test for end > 0 keeps the look-back inside the text.
  size_t end = text.find('\n');
  if (end == std::string::npos) end = text.size();
  if (end > 0 && text[end - 1] == '\r') --end;
  std::string passphrase = text.substr(0, end);
  OPENSSL_cleanse(text.data(), text.size());
  return passphrase;
}

// A time that cannot be written becomes an empty text rather than an error.
std::string TimeOf(int64_t seconds) {
  return licence::FormatTime(seconds).value_or("");
}

std::string LabelsText(const std::vector<std::string>& labels) {
  std::string text;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) text += ", ";
    text += utils::QuoteForMessage(labels[i]);
  }
  return text;
}

// Why a decision other than kIssue refused, as the tool says it.
std::string Refusal(const IssueDecision& decision, std::string_view label) {
  const std::string quoted = utils::QuoteForMessage(label);
  switch (decision.outcome) {
    case IssueOutcome::kIssue:
      break;
    case IssueOutcome::kNotEnrolled:
      return "no machine is enrolled as " + quoted + "; nothing issued";
    case IssueOutcome::kNoIdentity:
      return "the machine enrolled as " + quoted +
             " has no identifying element to bind a licence to; "
             "nothing issued";
    // DecideIssue runs before there is a file to measure, so IssueLicence words this refusal
    // itself once the file is signed.
    case IssueOutcome::kTooLarge:
      break;
    case IssueOutcome::kSharesElement:
      return "the machine enrolled as " + quoted +
             " shares an identifying element with " +
             LabelsText(decision.sharing_labels) +
             " (a clone?); nothing issued (--allow-duplicate issues "
             "it all the same)";
  }
  return "";
}

// The row the store keeps of the signed `file` of `terms`.
LicenceRow RowOf(const licence::Licence& terms, int64_t machine_id,
                 std::string file) {
  LicenceRow row;
  row.licence_id = terms.licence_id;
  row.machine_id = machine_id;
  row.label = terms.label;
  row.product = terms.product;
  row.features = licence::WriteFeatures(terms.features);
  row.issued_at = TimeOf(terms.issued_at);
  row.not_before = TimeOf(terms.not_before);
  // A perpetual licence keeps expires_at unset, which LeavesTheList takes as never leaving the
  // list.
  if (terms.expires_at) row.expires_at = TimeOf(*terms.expires_at);
  row.match = terms.match == licence::MatchPolicy::kAll ? "all" : "any";
  row.key_id = terms.key_id;
  row.file = std::move(file);
  return row;
}

}  // namespace

utils::Result<Issued> IssueLicence(Store& store, std::string_view label,
                                   licence::Licence terms, bool allow_duplicate,
                                   const licence::PrivateKey& key,
                                   const Actor& actor) {
  // The lookups, the decision and the insert belong in one write transaction of the caller's, or a
  // machine enrolled in between could share an element unnoticed. For a label not enrolled there
  // is no identity to compare, and `sharing` stays empty.
  TARN_ASSIGN_OR_RETURN(const auto machine, store.FindLabel(label));
  std::vector<MachineRow> sharing;
  if (machine) {
    TARN_ASSIGN_OR_RETURN(sharing, store.FindSharing(machine->identity));
  }
  const IssueDecision decision = DecideIssue(machine, sharing, allow_duplicate);
  Issued issued;
  issued.outcome = decision.outcome;
  if (decision.outcome != IssueOutcome::kIssue) {
    issued.refusal = Refusal(decision, label);
    return issued;
  }

  // The id comes first because the digests below are made with it, and all of `terms` must be
  // filled in before SignLicence. From here on `machine` is used unchecked: DecideIssue must not
  // answer kIssue without one.
  TARN_ASSIGN_OR_RETURN(terms.licence_id, licence::NewLicenceId());
  terms.key_id = key.key_id();
  terms.label = machine->label;
  // As the registry holds the elements: as the machine's codes carried them.
  if (decision.bound.product_id) {
    terms.identity.product_id =
        licence::IdentityDigest(terms.licence_id, *decision.bound.product_id);
  }
  if (decision.bound.hardware_address) {
    terms.identity.hardware_address = licence::IdentityDigest(
        terms.licence_id, *decision.bound.hardware_address);
  }
  TARN_ASSIGN_OR_RETURN(std::string file, licence::SignLicence(key, terms));
  // The size is known only after signing, and must be checked before InsertLicence so that this
  // refusal, too, writes nothing. A file of exactly kMaxFileSize passes.
  if (file.size() > licence::kMaxFileSize) {
    issued.outcome = IssueOutcome::kTooLarge;
    issued.refusal = "the licence's file would be " +
                     std::to_string(file.size()) + " bytes, more than the " +
                     std::to_string(licence::kMaxFileSize) +
                     " a host reads (fewer or shorter features?); nothing "
                     "issued";
    return issued;
  }
  issued.row = RowOf(terms, machine->id, std::move(file));
  const LicenceRow& row = issued.row;
  // An error from Audit comes after the licence's row was written, so the caller must then drop
  // its transaction: committed, it would keep a licence without its audit row.
  TARN_RETURN_IF_ERROR(store.InsertLicence(row));
  TARN_RETURN_IF_ERROR(
      Audit(store, actor, "licence-issue", row.licence_id, row.label));
  return issued;
}

namespace {

// When a revoked licence leaves the list, if ever. A time the store cannot
// read keeps it listed: listed wrongly costs bytes, left off wrongly lets
// it in.
std::optional<int64_t> LeavesTheList(const LicenceRow& licence) {
  if (!licence.expires_at) return std::nullopt;
  const std::optional<int64_t> expires =
      licence::ParseTime(*licence.expires_at);
  if (!expires) return std::nullopt;
  return *expires + licence::kClockSlack;
}

}  // namespace

bool OnRevocationList(const LicenceRow& licence, int64_t now) {
  if (!licence.revoked_at) return false;
  const std::optional<int64_t> leaves = LeavesTheList(licence);
  // The comparison is strict: a licence that leaves at 1000 is listed at 999 and no longer at
  // 1000.
  return !leaves || *leaves > now;
}

utils::Result<SignedList> SignedRevocations(Store& store,
                                            const licence::PrivateKey& key,
                                            int64_t now) {
  licence::Revocations list;
  SignedList signed_list;
  {
    // The transaction lasts for this block only. Sorting and signing work on the copied ids and do
    // not hold it open.
    TARN_ASSIGN_OR_RETURN(const Transaction read, Transaction::Read(store));
    TARN_RETURN_IF_ERROR(store.EachLicence([&](const LicenceRow& row) {
      if (!OnRevocationList(row, now)) return true;
      list.revoked.push_back(row.licence_id);
      if (const auto leaves = LeavesTheList(row)) {
        // The earliest time wins: licences leaving at 500, 300 and 400 give 500, then 300, then
        // 300 again. Perpetual ones do not count, so a list of those alone has no next change.
        signed_list.next_change =
            std::min(signed_list.next_change.value_or(*leaves), *leaves);
      }
      return true;
    }));
  }
  if (list.revoked.size() > licence::kMaxRevoked) {
    signed_list.refusal = std::to_string(list.revoked.size()) +
                          " revoked licences have not expired, more than the " +
                          std::to_string(licence::kMaxRevoked) +
                          " a host reads in one list; no list signed";
    return signed_list;
  }
  // Sorted, the list does not depend on the order in which the store gives its rows.
  std::sort(list.revoked.begin(), list.revoked.end());
  list.key_id = key.key_id();
  // This must be the `now` that chose the rows: with an earlier time, the list could lack a
  // licence that had not yet expired by its own issue time.
  list.issued_at = now;
  TARN_ASSIGN_OR_RETURN(signed_list.file, licence::SignRevocations(key, list));
  return signed_list;
}

utils::Result<std::string> PassphraseFromTerminal() {
  char buffer[1024];
  // The last argument, 0, asks once, without a second entry to confirm. On failure the buffer is
  // wiped as well, since part of a passphrase may have been typed.
  if (EVP_read_pw_string(buffer, sizeof buffer, "Enter PEM pass phrase:", 0) !=
      0) {
    OPENSSL_cleanse(buffer, sizeof buffer);
    return std::unexpected(utils::ErrorValue{
        "is encrypted, and no passphrase could be read from a terminal "
        "(give --passphrase-file FILE)"});
  }
  std::string passphrase(buffer);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return passphrase;
}

utils::Result<licence::PrivateKey> LoadSigningKey(
    const std::string& path, const std::optional<std::string>& passphrase_file,
    licence::PassphraseSource otherwise) {
  if (!passphrase_file) return licence::LoadPrivateKey(path, otherwise);
  // The lambda refers to this call's argument, so it must not be kept beyond the call. With a
  // passphrase file given, `otherwise` is not asked, even if that file cannot be read.
  auto from_file = [&] { return PassphraseFromFile(*passphrase_file); };
  return licence::LoadPrivateKey(path, from_file);
}

}  // namespace tarn::registry
