// The service's side of the desk: the tokens tarn_machine_registryd lets in,
// and the audit log of every write.

#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "tarn_licence/utc_time.h"
#include "tarn_machine_registry/commands.h"
#include "tarn_machine_registry/format.h"
#include "tarn_registry/open_store.h"
#include "tarn_registry/registry.h"
#include "tarn_registry/tokens.h"
#include "utils/base/strings.h"

namespace tarn::registry_tool {
namespace {

using registry::OpenMode;
using registry::Transaction;

utils::ErrorValue Usage(std::string message) {
  return utils::ErrorValue{std::move(message)};
}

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
  TARN_ASSIGN_OR_RETURN(const auto taken, store->FindTokenNamed(name));
  if (taken) {
    Complain("a token named " + utils::QuoteForMessage(name) +
             (taken->revoked_at ? " was made and revoked" : " exists") +
             " already; nothing made");
    return kRefused;
  }
  TARN_ASSIGN_OR_RETURN(std::string token, registry::NewToken());
  registry::TokenRow row;
  row.name = name;
  row.digest = registry::TokenDigest(token);
  row.scopes = registry::ScopesText(scopes);
  row.created_at = registry::UtcNow();
  TARN_RETURN_IF_ERROR(store->InsertToken(row));
  TARN_RETURN_IF_ERROR(registry::Audit(*store, registry::Actor{}, "token-add",
                                       name, row.scopes));
  TARN_RETURN_IF_ERROR(write.Commit());
  Output output;
  output.Write(token + "\n");
  OPENSSL_cleanse(token.data(), token.size());
  return output.Finish() ? 0 : kFailed;
}

Status List(const Options& options, const std::string& path) {
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kRead));
  Output output;
  TARN_ASSIGN_OR_RETURN(const Transaction read, Transaction::Read(*store));
  TARN_RETURN_IF_ERROR(store->EachToken([&](const registry::TokenRow& row) {
    if (options.json) {
      std::vector<std::string_view> scopes;
      for (std::string_view rest = row.scopes; !rest.empty();) {
        const size_t comma = rest.find(',');
        scopes.push_back(rest.substr(0, comma));
        rest = comma == rest.npos ? "" : rest.substr(comma + 1);
      }
      JsonObject json;
      json.Utf8("name", row.name)
          .Utf8s("scopes", scopes)
          .Utf8("created_at", row.created_at)
          .OptionalUtf8("revoked_at", row.revoked_at);
      output.Write(std::move(json).Line());
    } else {
      output.Write(row.name + " " + row.scopes + " created " + row.created_at +
                   (row.revoked_at ? " revoked " + *row.revoked_at : "") +
                   "\n");
    }
    return true;
  }));
  return output.Finish() ? 0 : kFailed;
}

Status Revoke(const Options& options, const std::string& path) {
  const std::string& name = options.args[1];
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kUpdate));
  TARN_ASSIGN_OR_RETURN(Transaction write, Transaction::Write(*store));
  TARN_ASSIGN_OR_RETURN(const auto found, store->FindTokenNamed(name));
  if (!found) {
    Complain("no token is named " + utils::QuoteForMessage(name));
    return kRefused;
  }
  if (found->revoked_at) {
    Complain("the token " + utils::QuoteForMessage(name) +
             " was revoked already, at " + *found->revoked_at);
    return 0;
  }
  TARN_RETURN_IF_ERROR(store->RevokeToken(name, registry::UtcNow()));
  TARN_RETURN_IF_ERROR(
      registry::Audit(*store, registry::Actor{}, "token-revoke", name));
  TARN_RETURN_IF_ERROR(write.Commit());
  return 0;
}

}  // namespace

std::string FormatAudit(const registry::AuditRow& row, bool json) {
  if (json) {
    JsonObject object;
    object.Int("id", row.id)
        .Utf8("at", row.at)
        .Utf8("action", row.action)
        .Bytes("subject", row.subject)
        .Bytes("detail", row.detail)
        .Utf8("token", row.token_name)
        .Utf8("remote", row.remote)
        .Utf8("request_id", row.request_id);
    return std::move(object).Line();
  }
  return row.at + " " + row.action + " " + utils::QuoteForMessage(row.subject) +
         (row.detail.empty() ? "" : " " + utils::QuoteForMessage(row.detail)) +
         " token " + row.token_name + " from " + row.remote + " request " +
         row.request_id + "\n";
}

Status RunToken(const Options& options, const std::string& path) {
  const std::string& sub = options.args[0];
  if (sub == "add") return Add(options, path);
  if (sub == "revoke") return Revoke(options, path);
  return List(options, path);
}

Status RunAudit(const Options& options, const std::string& path) {
  std::string since;
  if (options.since) {
    since = *options.since;
    if (since.size() == 10) since += "T00:00:00Z";
    if (!licence::ParseTime(since)) {
      return std::unexpected(
          Usage("--since takes YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, not " +
                utils::QuoteForMessage(*options.since)));
    }
  }
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kRead));
  Output output;
  TARN_ASSIGN_OR_RETURN(const Transaction read, Transaction::Read(*store));
  TARN_RETURN_IF_ERROR(
      store->EachAuditSince(since, [&](const registry::AuditRow& row) {
        output.Write(FormatAudit(row, options.json));
        return true;
      }));
  return output.Finish() ? 0 : kFailed;
}

}  // namespace tarn::registry_tool
