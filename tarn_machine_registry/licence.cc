// The tool's licence commands: issue a signed licence to an enrolled
// machine, list, show and revoke what was issued, and sign the list of
// revocations (desk.h does the work). The signing key is read from its
// file, or its passphrase from the terminal, for one command.

#include <unistd.h>

#include <ctime>
#include <string>

#include "tarn_licence/payload.h"
#include "tarn_licence/signing.h"
#include "tarn_machine_registry/commands.h"
#include "tarn_registry/desk.h"
#include "tarn_registry/licence_rules.h"
#include "tarn_registry/open_store.h"
#include "tarn_registry/registry.h"
#include "tarn_registry/report_format.h"
#include "tarn_registry/tokens.h"
#include "utils/base/strings.h"
#include "utils/base/write_all.h"

namespace tarn::registry_tool {
namespace {

using registry::LicenceRow;
using registry::OpenMode;
using registry::Transaction;

// A usage error: Run's caller sees status 2 and the message.
utils::ErrorValue Usage(std::string message) {
  return utils::ErrorValue{std::move(message)};
}

// Show and Revoke call this before they open the store, so a mistyped id ends the command without
// touching the registry. It also lets them put the id into their messages unquoted, as by then it
// is 32 hex digits and nothing else.
std::expected<void, utils::ErrorValue> CheckLicenceId(std::string_view id) {
  if (licence::IsLowerHex(id, 32)) return {};
  return std::unexpected(Usage("a licence id is 32 lowercase hex digits, not " +
                               utils::QuoteForMessage(id)));
}

Status Issue(const Options& options, const std::string& path) {
  // The terms are checked before the key is read or the store opened, and
  // made again once the key is had: a licence is dated when it is signed,
  // not before its passphrase was typed.
  const registry::LicenceTerms terms = TermsOf(options);
  TARN_RETURN_IF_ERROR(registry::CheckTerms(terms, std::time(nullptr)));
  // The key comes before the store and the transaction, so no write transaction stands open while
  // someone types a passphrase.
  TARN_ASSIGN_OR_RETURN(const licence::PrivateKey key, LoadSigningKey(options));
  TARN_ASSIGN_OR_RETURN(licence::Licence checked,
                        registry::CheckTerms(terms, std::time(nullptr)));
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kUpdate));
  TARN_ASSIGN_OR_RETURN(Transaction write, Transaction::Write(*store));
  TARN_ASSIGN_OR_RETURN(
      const registry::Issued issued,
      registry::IssueLicence(*store, options.args[0], std::move(checked),
                             terms.allow_duplicate, key, registry::Actor{}));
  // A refusal leaves before Commit, so the command writes no licence file and commits no row.
  if (issued.outcome != registry::IssueOutcome::kIssue) {
    Complain(issued.refusal);
    return kRefused;
  }
  // The row is committed before the file is written out, so a licence that reaches standard output
  // is already on record. The other order could hand out a licence that the registry does not know
  // and could not revoke.
  TARN_RETURN_IF_ERROR(write.Commit());
  const LicenceRow& row = issued.row;
  Output output;
  output.Write(row.file);
  if (!output.Finish()) {
    Complain("licence " + row.licence_id +
             " is recorded; \"licence show\" writes it again");
    return kFailed;
  }
  // The summary goes to standard error, which keeps standard output to the licence file alone when
  // it is redirected.
  utils::WriteAll(STDERR_FILENO, registry::FormatIssued(row));
  return 0;
}

Status List(const Options& options, const std::string& path) {
  // The time is taken once, so all the rows of a listing are judged at the same instant, however
  // long the listing takes.
  const std::string now = registry::UtcNow();
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kRead));
  Output output;
  TARN_ASSIGN_OR_RETURN(const Transaction read, Transaction::Read(*store));
  auto visit = [&](const LicenceRow& row) {
    output.Write(registry::FormatLicence(row, now, options.json));
    return true;
  };
  if (options.args.empty()) {
    TARN_RETURN_IF_ERROR(store->EachLicence(visit));
  } else {
    TARN_ASSIGN_OR_RETURN(const auto machine,
                          store->FindLabel(options.args[0]));
    // An unknown label is refused instead of giving an empty listing, which would look the same as
    // a machine without licences. The lookup and the walk over the licences run under the same
    // read transaction.
    if (!machine) {
      Complain("no machine is enrolled as " +
               utils::QuoteForMessage(options.args[0]));
      return kRefused;
    }
    TARN_RETURN_IF_ERROR(store->EachLicenceOf(machine->id, visit));
  }
  return output.Finish() ? 0 : kFailed;
}

Status Show(const Options& options, const std::string& path) {
  const std::string& id = options.args[0];
  TARN_RETURN_IF_ERROR(CheckLicenceId(id));
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kRead));
  TARN_ASSIGN_OR_RETURN(const Transaction read, Transaction::Read(*store));
  TARN_ASSIGN_OR_RETURN(const auto found, store->FindLicence(id));
  if (!found) {
    Complain("no licence " + id + " was issued");
    return kRefused;
  }
  Output output;
  output.Write(found->file);
  return output.Finish() ? 0 : kFailed;
}

Status Revoke(const Options& options, const std::string& path) {
  const std::string& id = options.args[0];
  TARN_RETURN_IF_ERROR(CheckLicenceId(id));
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kUpdate));
  TARN_ASSIGN_OR_RETURN(Transaction write, Transaction::Write(*store));
  TARN_ASSIGN_OR_RETURN(const registry::Revocation revoked,
                        registry::RevokeLicence(*store, id, registry::Actor{},
                                                registry::UtcNow()));
  // Only kRevoked goes on to Commit. An unknown id is refused, while an id revoked earlier returns
  // 0, so a script may repeat the command without seeing a failure.
  switch (revoked.outcome) {
    case registry::RevokeOutcome::kNotFound:
      Complain("no licence " + id + " was issued");
      return kRefused;
    case registry::RevokeOutcome::kAlreadyRevoked:
      // Asked twice, it is revoked all the same: done, the first time kept.
      Complain("licence " + id + " was revoked already, at " +
               utils::QuoteForMessage(revoked.revoked_at));
      return 0;
    case registry::RevokeOutcome::kRevoked:
      break;
  }
  TARN_RETURN_IF_ERROR(write.Commit());
  return 0;
}

Status Revocations(const Options& options, const std::string& path) {
  // A key that cannot be loaded ends the command before the registry is opened.
  TARN_ASSIGN_OR_RETURN(const licence::PrivateKey key, LoadSigningKey(options));
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kRead));
  TARN_ASSIGN_OR_RETURN(
      const registry::SignedList list,
      registry::SignedRevocations(*store, key, std::time(nullptr)));
  if (!list.refusal.empty()) {
    Complain(list.refusal);
    return kRefused;
  }
  Output output;
  output.Write(list.file);
  return output.Finish() ? 0 : kFailed;
}

}  // namespace

// The tool's options, not the desk's: nothing of Options goes into
// tarn_desk.
registry::LicenceTerms TermsOf(const Options& options) {
  const LicenceOptions& o = options.licence;
  registry::LicenceTerms terms;
  // The parser refuses "licence issue" without --product, so the empty string stands in only for
  // callers that did not go through that check; CheckTerms gets the terms next.
  terms.product = o.product.value_or("");
  terms.days = o.days;
  terms.expires = o.expires;
  terms.perpetual = o.perpetual;
  terms.not_before = o.not_before;
  terms.features = o.features;
  terms.match = options.match;
  terms.allow_duplicate = options.allow_duplicate;
  return terms;
}

utils::Result<licence::PrivateKey> LoadSigningKey(const Options& options) {
  const LicenceOptions& o = options.licence;
  auto prompt = [] { return registry::PassphraseFromTerminal(); };
  // signing_key is dereferenced without a test: it must be set, which the parser ensures by
  // demanding --signing-key for issue and revocations, the two commands that get here. The prompt
  // is passed as a callable, so the terminal is not asked before the loader calls it.
  return registry::LoadSigningKey(*o.signing_key, o.passphrase_file, prompt);
}

// Relies on ParseArguments having checked the number of arguments: Issue, Show and Revoke read
// args[0] without looking, and only List accepts an empty list.
Status RunLicence(const Options& options, const std::string& path) {
  switch (options.licence.command) {
    case LicenceCommand::kIssue:
      return Issue(options, path);
    case LicenceCommand::kList:
      return List(options, path);
    case LicenceCommand::kShow:
      return Show(options, path);
    case LicenceCommand::kRevoke:
      return Revoke(options, path);
    case LicenceCommand::kRevocations:
      return Revocations(options, path);
  }
  // Reached only by a value that is none of the enumerators. With no default in the switch,
  // compilers can warn when a new command has no case.
  return kFailed;
}

}  // namespace tarn::registry_tool
