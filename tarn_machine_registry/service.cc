// The service's side of the tool: the tokens tarn_machine_registryd lets
// in, and the audit log of every write (desk.h does the work).

#include <openssl/crypto.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tarn_machine_registry/commands.h"
#include "tarn_registry/desk.h"
#include "tarn_registry/open_store.h"
#include "tarn_registry/registry.h"
#include "tarn_registry/report_format.h"
#include "tarn_registry/tokens.h"
#include "utils/base/strings.h"
#include "utils/base/write_all.h"

namespace tarn::registry_tool {
namespace {

using registry::OpenMode;
using registry::Transaction;

// Wraps a message for std::unexpected; Run prints it and exits with kFailed.
utils::ErrorValue Usage(std::string message) {
  return utils::ErrorValue{std::move(message)};
}

// Expects args[1] and the scope to be set already. Name and scopes are checked before the store is
// opened, so a bad argument never touches the database. The secret is printed only after the
// commit.
Status Add(const Options& options, const std::string& path) {
  const std::string& name = options.args[1];
  if (auto problem = registry::TokenNameProblem(name)) {
    return std::unexpected(
        Usage(*problem + ", not " + utils::QuoteForMessage(name)));
  }
  TARN_ASSIGN_OR_RETURN(const registry::Scopes scopes,
                        registry::ParseScopes(*options.scope));
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kWrite));
  TARN_ASSIGN_OR_RETURN(Transaction write, Transaction::Write(*store));
  TARN_ASSIGN_OR_RETURN(
      registry::AddedToken added,
      registry::AddToken(*store, name, scopes, registry::Actor{},
                         registry::UtcNow()));
  // A name stays taken after its token is revoked, and the message tells the two cases apart.
  // Returning here leaves the transaction uncommitted.
  if (added.taken) {
    Complain("a token named " + utils::QuoteForMessage(name) +
             (added.taken->revoked_at ? " was made and revoked" : " exists") +
             " already; nothing made");
    return kRefused;
  }
  std::string& token = added.secret;
  // Committing first means that no secret is shown for a token that was not stored.
  if (auto committed = write.Commit(); !committed) {
    // Unlike a plain memset on a buffer about to be freed, this call is not optimised away.
    OPENSSL_cleanse(token.data(), token.size());
    return std::unexpected(committed.error());
  }
  // Straight to standard output, not through Output, whose buffer is never
  // wiped: the one line is made in a buffer that is.
  std::string line;
  // Room for the token and its newline, 41 bytes for a token of 40. Without it an append could
  // reallocate and leave a copy of the secret in freed memory that the wipe below never reaches.
  line.reserve(token.size() + 1);
  line += token;
  line += '\n';
  OPENSSL_cleanse(token.data(), token.size());
  const int error = utils::WriteAll(STDOUT_FILENO, line);
  // Wiped before the result is tested, so the failing path wipes it too.
  OPENSSL_cleanse(line.data(), line.size());
  // The token is already committed by now, so a failed write returns kFailed with the token still
  // in the store.
  if (error != 0) {
    Complain(utils::PosixError("writing standard output", error).message);
    return kFailed;
  }
  return 0;
}

Status List(const Options& options, const std::string& path) {
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kRead));
  Output output;
  TARN_ASSIGN_OR_RETURN(const Transaction read, Transaction::Read(*store));
  TARN_RETURN_IF_ERROR(store->EachToken([&](const registry::TokenRow& row) {
    output.Write(registry::FormatToken(row, options.json));
    return true;
  }));
  return output.Finish() ? 0 : kFailed;
}

// Only a token revoked by this very call reaches the commit. Revoking one a second time is not a
// failure: it reports the earlier time and returns 0, whereas an unknown name is refused.
Status Revoke(const Options& options, const std::string& path) {
  const std::string& name = options.args[1];
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kUpdate));
  TARN_ASSIGN_OR_RETURN(Transaction write, Transaction::Write(*store));
  TARN_ASSIGN_OR_RETURN(const registry::Revocation revoked,
                        registry::RevokeToken(*store, name, registry::Actor{},
                                              registry::UtcNow()));
  switch (revoked.outcome) {
    case registry::RevokeOutcome::kNotFound:
      Complain("no token is named " + utils::QuoteForMessage(name));
      return kRefused;
    case registry::RevokeOutcome::kAlreadyRevoked:
      Complain("the token " + utils::QuoteForMessage(name) +
               " was revoked already, at " + revoked.revoked_at);
      return 0;
    case registry::RevokeOutcome::kRevoked:
      break;
  }
  TARN_RETURN_IF_ERROR(write.Commit());
  return 0;
}

}  // namespace

// Whatever is neither add nor revoke lists the tokens, with no complaint about an unknown word, so
// the subcommand has to be checked before this point.
Status RunToken(const Options& options, const std::string& path) {
  const std::string& sub = options.args[0];
  if (sub == "add") return Add(options, path);
  if (sub == "revoke") return Revoke(options, path);
  return List(options, path);
}

// A malformed --since is turned away before the store is opened. AuditSince turns either accepted
// form into the one string that EachAuditSince takes.
Status RunAudit(const Options& options, const std::string& path) {
  std::string since;
  if (options.since) {
    auto from = registry::AuditSince(*options.since);
    if (!from) {
      return std::unexpected(
          Usage("--since takes YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, not " +
                utils::QuoteForMessage(*options.since)));
    }
    since = std::move(*from);
  }
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kRead));
  Output output;
  TARN_ASSIGN_OR_RETURN(const Transaction read, Transaction::Read(*store));
  TARN_RETURN_IF_ERROR(
      store->EachAuditSince(since, [&](const registry::AuditRow& row) {
        output.Write(registry::FormatAudit(row, options.json));
        return true;
      }));
  return output.Finish() ? 0 : kFailed;
}

}  // namespace tarn::registry_tool
