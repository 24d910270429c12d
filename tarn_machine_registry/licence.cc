// The desk's licence commands: issue a signed licence to an enrolled
// machine, list, show and revoke what was issued, and sign the list of
// revocations. The signing key is read from its file for one command and
// never leaves this process: the store keeps its key id only.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarn_licence/payload.h"
#include "tarn_licence/signing.h"
#include "tarn_licence/utc_time.h"
#include "tarn_machine_registry/commands.h"
#include "tarn_machine_registry/format.h"
#include "tarn_registry/licence_rules.h"
#include "tarn_registry/open_store.h"
#include "tarn_registry/registry.h"
#include "tarn_registry/tokens.h"
#include "utils/base/regular_file.h"
#include "utils/base/strings.h"
#include "utils/base/write_all.h"

namespace tarn::registry_tool {
namespace {

using registry::LicenceRow;
using registry::OpenMode;
using registry::Transaction;

constexpr int64_t kDay = 86400;
// A passphrase is one line; a larger file holds none.
constexpr size_t kMaxPassphraseFile = 4096;

// A usage error: Run's caller sees status 2 and the message.
utils::ErrorValue Usage(std::string message) {
  return utils::ErrorValue{std::move(message)};
}

// The seconds of `date` (YYYY-MM-DD) at `time` (HH:MM:SS) UTC.
std::expected<int64_t, utils::ErrorValue> DateAt(std::string_view option,
                                                 std::string_view date,
                                                 std::string_view time) {
  std::optional<int64_t> seconds;
  if (date.size() == 10) {
    seconds =
        licence::ParseTime(std::string(date) + "T" + std::string(time) + "Z");
  }
  if (!seconds) {
    return std::unexpected(Usage(std::string(option) +
                                 " takes a date, YYYY-MM-DD, not " +
                                 utils::QuoteForMessage(date)));
  }
  return *seconds;
}

// What the command line asks of a licence, checked before the key is
// read or the store opened: all but its id, key, machine and signature.
std::expected<licence::Licence, utils::ErrorValue> Terms(const Options& options,
                                                         int64_t now) {
  const LicenceOptions& o = options.licence;
  licence::Licence l;
  l.product = *o.product;
  l.issued_at = now;
  l.not_before = now;
  if (o.not_before) {
    TARN_ASSIGN_OR_RETURN(l.not_before,
                          DateAt("--not-before", *o.not_before, "00:00:00"));
  }
  if (o.days) {
    const std::string& days = *o.days;
    const bool digits = !days.empty() && days.size() <= 7 &&
                        std::all_of(days.begin(), days.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        });
    const int64_t n = digits ? std::stoll(days) : 0;
    if (n < 1) {
      return std::unexpected(
          Usage("--days takes a whole number of days from 1, not " +
                utils::QuoteForMessage(days)));
    }
    l.expires_at = l.not_before + n * kDay;
  } else if (o.expires) {
    // The licence holds through the day named.
    TARN_ASSIGN_OR_RETURN(l.expires_at,
                          DateAt("--expires", *o.expires, "23:59:59"));
  }
  if (l.expires_at) {
    if (!licence::FormatTime(*l.expires_at)) {
      return std::unexpected(
          Usage("the licence would end after the year 9999"));
    }
    if (*l.expires_at <= now) {
      return std::unexpected(Usage("the licence would already be expired (at " +
                                   *licence::FormatTime(*l.expires_at) +
                                   "); nothing issued"));
    }
    if (*l.expires_at <= l.not_before) {
      return std::unexpected(
          Usage("the licence would end before it begins (--not-before)"));
    }
  }
  l.match = options.match == registry::Match::kAll ? licence::MatchPolicy::kAll
                                                   : licence::MatchPolicy::kAny;
  for (const std::string& feature : o.features) {
    const size_t equals = feature.find('=');
    std::string name = feature.substr(0, equals);
    std::string value =
        equals == std::string::npos ? "" : feature.substr(equals + 1);
    if (l.features.contains(name)) {
      return std::unexpected(Usage("--feature " + utils::QuoteForMessage(name) +
                                   " is given twice"));
    }
    l.features.emplace(std::move(name), std::move(value));
  }
  // The rest as the payload's rules have it, with stand-ins for what only
  // the issue itself gives.
  licence::Licence check = l;
  check.licence_id = std::string(32, '0');
  check.key_id = std::string(16, '0');
  check.label = "-";
  check.identity.product_id = std::string(64, '0');
  if (auto checked = licence::CheckLicence(check); !checked) {
    const std::string& why = checked.error().message;
    const std::string option =
        why.starts_with("member \"features\"")  ? "--feature"
        : why.starts_with("member \"product\"") ? "--product"
                                                : "licence issue";
    const size_t colon = why.find(": ");
    return std::unexpected(
        Usage(option + ": " +
              (colon == std::string::npos ? why : why.substr(colon + 2))));
  }
  return l;
}

// The passphrase from --passphrase-file (its first line), read only when
// the key turns out to be encrypted.
std::expected<std::string, utils::ErrorValue> PassphraseFromFile(
    const std::string& path) {
  const std::string context = "passphrase file " + utils::QuoteForMessage(path);
  TARN_ASSIGN_OR_RETURN(utils::ScopedFd fd,
                        utils::OpenRegularFile(path, context));
  TARN_ASSIGN_OR_RETURN(std::string text,
                        utils::ReadUpTo(fd.get(), kMaxPassphraseFile, context));
  if (text.size() > kMaxPassphraseFile) {
    OPENSSL_cleanse(text.data(), text.size());
    return std::unexpected(utils::ContextError(
        context,
        "larger than " + std::to_string(kMaxPassphraseFile) + " bytes"));
  }
  size_t end = text.find('\n');
  if (end == std::string::npos) end = text.size();
  if (end > 0 && text[end - 1] == '\r') --end;
  std::string passphrase = text.substr(0, end);
  OPENSSL_cleanse(text.data(), text.size());
  return passphrase;
}

// OpenSSL's own prompt on the terminal.
std::expected<std::string, utils::ErrorValue> PassphraseFromTerminal() {
  char buffer[1024];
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

std::string TimeOf(int64_t seconds) {
  return licence::FormatTime(seconds).value_or("");
}

std::expected<void, utils::ErrorValue> CheckLicenceId(std::string_view id) {
  if (licence::IsLowerHex(id, 32)) return {};
  return std::unexpected(Usage("a licence id is 32 lowercase hex digits, not " +
                               utils::QuoteForMessage(id)));
}

std::string LabelsText(const std::vector<std::string>& labels) {
  std::string text;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) text += ", ";
    text += utils::QuoteForMessage(labels[i]);
  }
  return text;
}

}  // namespace

utils::Result<Issued> IssueLicence(registry::Store& store,
                                   const Options& options,
                                   const licence::PrivateKey& key,
                                   const registry::Actor& actor) {
  const std::string& label = options.args[0];
  const int64_t now = std::time(nullptr);
  TARN_ASSIGN_OR_RETURN(licence::Licence terms, Terms(options, now));
  TARN_ASSIGN_OR_RETURN(const auto machine, store.FindLabel(label));
  std::vector<registry::MachineRow> sharing;
  if (machine) {
    TARN_ASSIGN_OR_RETURN(sharing, store.FindSharing(machine->identity));
  }
  const registry::IssueDecision decision =
      registry::DecideIssue(machine, sharing, options.allow_duplicate);
  const std::string quoted = utils::QuoteForMessage(label);
  Issued issued;
  issued.outcome = decision.outcome;
  switch (decision.outcome) {
    case registry::IssueOutcome::kIssue:
      break;
    case registry::IssueOutcome::kNotEnrolled:
      issued.refusal =
          "no machine is enrolled as " + quoted + "; nothing issued";
      return issued;
    case registry::IssueOutcome::kNoIdentity:
      issued.refusal = "the machine enrolled as " + quoted +
                       " has no identifying element to bind a licence to; "
                       "nothing issued";
      return issued;
    case registry::IssueOutcome::kSharesElement:
      issued.refusal = "the machine enrolled as " + quoted +
                       " shares an identifying element with " +
                       LabelsText(decision.sharing_labels) +
                       " (a clone?); nothing issued (--allow-duplicate issues "
                       "it all the same)";
      return issued;
  }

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

  LicenceRow& row = issued.row;
  row.licence_id = terms.licence_id;
  row.machine_id = machine->id;
  row.label = terms.label;
  row.product = terms.product;
  row.features = licence::WriteFeatures(terms.features);
  row.issued_at = TimeOf(terms.issued_at);
  row.not_before = TimeOf(terms.not_before);
  if (terms.expires_at) row.expires_at = TimeOf(*terms.expires_at);
  row.match = terms.match == licence::MatchPolicy::kAll ? "all" : "any";
  row.key_id = terms.key_id;
  row.file = file;
  TARN_RETURN_IF_ERROR(store.InsertLicence(row));
  TARN_RETURN_IF_ERROR(registry::Audit(store, actor, "licence-issue",
                                       row.licence_id, row.label));
  return issued;
}

namespace {

Status Issue(const Options& options, const std::string& path) {
  // The terms are checked before the key is read or the store opened.
  TARN_RETURN_IF_ERROR(Terms(options, std::time(nullptr)));
  TARN_ASSIGN_OR_RETURN(const licence::PrivateKey key, LoadSigningKey(options));
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kUpdate));
  TARN_ASSIGN_OR_RETURN(Transaction write, Transaction::Write(*store));
  TARN_ASSIGN_OR_RETURN(const Issued issued,
                        IssueLicence(*store, options, key, registry::Actor{}));
  if (issued.outcome != registry::IssueOutcome::kIssue) {
    Complain(issued.refusal);
    return kRefused;
  }
  TARN_RETURN_IF_ERROR(write.Commit());
  const LicenceRow& row = issued.row;
  Output output;
  output.Write(row.file);
  if (!output.Finish()) {
    Complain("licence " + row.licence_id +
             " is recorded; \"licence show\" writes it again");
    return kFailed;
  }
  utils::WriteAll(STDERR_FILENO, FormatIssued(row));
  return 0;
}

Status List(const Options& options, const std::string& path) {
  const std::string now = registry::UtcNow();
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kRead));
  Output output;
  TARN_ASSIGN_OR_RETURN(const Transaction read, Transaction::Read(*store));
  auto visit = [&](const LicenceRow& row) {
    output.Write(FormatLicence(row, now, options.json));
    return true;
  };
  if (options.args.empty()) {
    TARN_RETURN_IF_ERROR(store->EachLicence(visit));
  } else {
    TARN_ASSIGN_OR_RETURN(const auto machine,
                          store->FindLabel(options.args[0]));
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
  TARN_ASSIGN_OR_RETURN(const auto found, store->FindLicence(id));
  if (!found) {
    Complain("no licence " + id + " was issued");
    return kRefused;
  }
  // Asked twice, it is revoked all the same: done, and the first time kept.
  if (found->revoked_at) {
    Complain("licence " + id + " was revoked already, at " +
             utils::QuoteForMessage(*found->revoked_at));
    return 0;
  }
  TARN_RETURN_IF_ERROR(store->RevokeLicence(id, registry::UtcNow()));
  TARN_RETURN_IF_ERROR(
      registry::Audit(*store, registry::Actor{}, "licence-revoke", id));
  TARN_RETURN_IF_ERROR(write.Commit());
  return 0;
}

Status Revocations(const Options& options, const std::string& path) {
  TARN_ASSIGN_OR_RETURN(const licence::PrivateKey key, LoadSigningKey(options));
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kRead));
  TARN_ASSIGN_OR_RETURN(const std::string file, SignedRevocations(*store, key));
  Output output;
  output.Write(file);
  return output.Finish() ? 0 : kFailed;
}

}  // namespace

utils::Result<licence::PrivateKey> LoadSigningKey(const Options& options) {
  const LicenceOptions& o = options.licence;
  auto source = [&]() -> std::expected<std::string, utils::ErrorValue> {
    if (o.passphrase_file) return PassphraseFromFile(*o.passphrase_file);
    return PassphraseFromTerminal();
  };
  return licence::LoadPrivateKey(*o.signing_key, source);
}

utils::Result<void> CheckTerms(const Options& options) {
  TARN_RETURN_IF_ERROR(Terms(options, std::time(nullptr)));
  return {};
}

utils::Result<std::string> SignedRevocations(registry::Store& store,
                                             const licence::PrivateKey& key) {
  licence::Revocations list;
  {
    TARN_ASSIGN_OR_RETURN(const Transaction read, Transaction::Read(store));
    TARN_RETURN_IF_ERROR(store.EachLicence([&](const LicenceRow& row) {
      if (row.revoked_at) list.revoked.push_back(row.licence_id);
      return true;
    }));
  }
  std::sort(list.revoked.begin(), list.revoked.end());
  list.key_id = key.key_id();
  list.issued_at = std::time(nullptr);
  return licence::SignRevocations(key, list);
}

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
  return kFailed;
}

}  // namespace tarn::registry_tool
