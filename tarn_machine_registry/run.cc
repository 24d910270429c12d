/*
 * Turns a parsed command line into one registry operation and an exit status. Run parses the
 * arguments, answers help and version at once, finds the database path, readies the crypto library
 * where needed and goes through RunCommand to a handler. The handlers here share one shape: open a
 * store in the mode the command needs, start a transaction, do the work, then flush the output or
 * commit. A handler that has already explained a failure returns kRefused or kFailed, while an
 * error value travels up to Run, which prints it.
 */
#include "tarn_machine_registry/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tarn_common/tarn_aes.h"
#include "tarn_machine_registry/arguments.h"
#include "tarn_machine_registry/commands.h"
#include "tarn_machine_registry/export_codec.h"
#include "tarn_open/key_ring.h"
#include "tarn_registry/database_path.h"
#include "tarn_registry/input.h"
#include "tarn_registry/licence_rules.h"
#include "tarn_registry/open_store.h"
#include "tarn_registry/registry.h"
#include "tarn_registry/report_format.h"
#include "tarn_registry/tokens.h"
#include "utils/base/buffered_output.h"
#include "utils/base/error_value.h"
#include "utils/base/line_reader.h"
#include "utils/base/strings.h"
#include "utils/base/write_all.h"

namespace tarn::registry_tool {

// The line is put together first, so that prefix, message and newline go out in one WriteAll call.
// Its result is dropped.
void Complain(std::string_view message) {
  std::string line = "tarn_machine_registry: ";
  line += message;
  line += '\n';
  utils::WriteAll(STDERR_FILENO, line);
}

// Flushes before it looks at error(), so a failure in the last piece of output counts too. The
// message is printed here; callers only turn false into kFailed.
bool Output::Finish() {
  Flush();
  if (error() == 0) return true;
  Complain(utils::PosixError("writing standard output", error()).message);
  return false;
}

namespace {

using registry::kMaxLineBytes;
using registry::OpenMode;
using registry::Store;
using registry::Transaction;

// Both commands walk the same observations: history prints each as it comes, while show keeps the
// last one and the count and prints one machine record after the walk.
Status RunShowOrHistory(const Options& options, const std::string& path) {
  const std::string& label = options.args[0];
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kRead));
  Output output;
  // Started before the lookup, so the machine and its observations are read under one transaction.
  // Declared after the store, it is also destroyed before it.
  TARN_ASSIGN_OR_RETURN(const Transaction read, Transaction::Read(*store));
  TARN_ASSIGN_OR_RETURN(const auto machine, store->FindLabel(label));
  if (!machine) {
    Complain("no machine is enrolled as " + utils::QuoteForMessage(label));
    return kRefused;
  }
  // For a machine without observations this stays empty and the count stays 0, and show prints the
  // machine all the same.
  std::optional<registry::ObservationRow> last;
  size_t count = 0;
  TARN_RETURN_IF_ERROR(store->EachObservationOf(
      machine->id, [&](const registry::ObservationRow& observation) {
        if (options.command == Command::kHistory) {
          output.Write(
              registry::FormatObservation(label, observation, options.json));
        }
        // Each row overwrites the one before, so `last` depends on the order in which the store
        // hands rows over; no times are compared here.
        last = observation;
        ++count;
        return true;
      }));
  if (options.command == Command::kShow) {
    output.Write(registry::FormatMachine(*machine, last, count, options.json));
  }
  return output.Finish() ? 0 : kFailed;
}

Status RunList(const Options& options, const std::string& path) {
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kRead));
  Output output;
  TARN_ASSIGN_OR_RETURN(const Transaction read, Transaction::Read(*store));
  TARN_RETURN_IF_ERROR(store->EachMachineWithLast(
      [&](const registry::MachineRow& machine,
          const std::optional<registry::ObservationRow>& last) {
        // No observations are counted for a list, so the count is nullopt, which is not the same
        // as the 0 that show can pass.
        output.Write(
            registry::FormatMachine(machine, last, std::nullopt, options.json));
        return true;
      }));
  return output.Finish() ? 0 : kFailed;
}

Status RunDuplicates(const Options& options, const std::string& path) {
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kRead));
  Output output;
  TARN_ASSIGN_OR_RETURN(const Transaction read, Transaction::Read(*store));
  // An error here ends the command before any group is written.
  TARN_ASSIGN_OR_RETURN(const auto groups, registry::Duplicates(*store));
  for (const registry::SharedGroup& group : groups) {
    output.Write(registry::FormatGroup(group, options.json));
  }
  return output.Finish() ? 0 : kFailed;
}

// Writes the three kinds of row that RunImport reads back, all under one read transaction. Import
// inserts rows in line order, so the order of the walks here is the order of insertion there. An
// error in a later walk returns without Finish, so only the exit status tells whether an export is
// whole.
Status RunExport(const std::string& path) {
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kRead));
  Output output;
  TARN_ASSIGN_OR_RETURN(const Transaction read, Transaction::Read(*store));
  TARN_RETURN_IF_ERROR(
      store->EachMachine([&](const registry::MachineRow& machine) {
        output.Write(ExportMachine(machine));
        return true;
      }));
  TARN_RETURN_IF_ERROR(
      store->EachObservation([&](const registry::ObservationRow& observation) {
        output.Write(ExportObservation(observation));
        return true;
      }));
  TARN_RETURN_IF_ERROR(
      store->EachLicence([&](const registry::LicenceRow& licence) {
        output.Write(ExportLicence(licence));
        return true;
      }));
  return output.Finish() ? 0 : kFailed;
}

// Lookup, revocations, the forgetting and the audit entries share one write transaction with a
// single Commit at the end. Any refusal or error returns before that commit.
Status RunForget(const Options& options, const std::string& path) {
  const std::string& label = options.args[0];
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kUpdate));
  TARN_ASSIGN_OR_RETURN(Transaction write, Transaction::Write(*store));
  TARN_ASSIGN_OR_RETURN(const auto machine, store->FindLabel(label));
  if (!machine) {
    Complain("no machine is enrolled as " + utils::QuoteForMessage(label));
    return kRefused;
  }
  // One timestamp decides which licences are live and also dates their revocation, so both steps
  // agree on the moment.
  const std::string now = registry::UtcNow();
  TARN_ASSIGN_OR_RETURN(const auto live, store->LiveLicences(machine->id, now));
  switch (registry::DecideForget(live.size(), options.revoke_licences)) {
    case registry::ForgetOutcome::kForget:
      break;
    case registry::ForgetOutcome::kRefuseLiveLicences:
      // The wording follows the count: 1 gives "holds 1 licence", 3 gives "holds 3 licences".
      Complain(utils::QuoteForMessage(label) + " holds " +
               std::to_string(live.size()) +
               (live.size() == 1 ? " licence" : " licences") +
               " neither expired nor revoked; nothing forgotten "
               "(--revoke-licences revokes them and forgets it)");
      return kRefused;
    case registry::ForgetOutcome::kRevokeThenForget:
      // Has to come before ForgetLabel, while the licences still belong to the machine. Each one
      // gets its own audit entry with both its id and the label.
      for (const registry::LicenceRow& licence : live) {
        TARN_RETURN_IF_ERROR(store->RevokeLicence(licence.licence_id, now));
        TARN_RETURN_IF_ERROR(registry::Audit(*store, registry::Actor{},
                                             "licence-revoke",
                                             licence.licence_id, label));
      }
      break;
  }
  // Its licences stay, tied to no machine: revoked ones go on being listed.
  TARN_RETURN_IF_ERROR(store->ForgetLabel(label));
  // Written before the commit, so the forgetting and its record land together or not at all.
  TARN_RETURN_IF_ERROR(
      registry::Audit(*store, registry::Actor{}, "forget", label));
  TARN_RETURN_IF_ERROR(write.Commit());
  return 0;
}

// All or nothing: one transaction, into an empty registry only.
Status RunImport(const std::string& path) {
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(path, OpenMode::kWrite));
  TARN_ASSIGN_OR_RETURN(Transaction write, Transaction::Write(*store));
  TARN_ASSIGN_OR_RETURN(const bool empty, store->Empty());
  if (!empty) {
    Complain("import needs an empty registry; this one holds machines");
    return kFailed;
  }
  // The inserts must stay between this and EndLoad. A return from inside the loop skips both
  // EndLoad and the commit.
  TARN_RETURN_IF_ERROR(store->BeginLoad());
  utils::LineReader reader(STDIN_FILENO, kMaxLineBytes);
  for (size_t number = 1;; ++number) {
    TARN_ASSIGN_OR_RETURN(const auto line, reader.Next());
    if (!line) break;
    // Returns kFailed as a finished status and not as an error value, so Run adds no second
    // message.
    auto fail = [&](const std::string& why) {
      Complain("line " + std::to_string(number) + ": " + why +
               "; nothing imported");
      return kFailed;
    };
    // Tested before parsing, so that the remains of a cut line are never taken for a whole row.
    if (line->cut) return fail("too long");
    if (utils::Trim(line->text).empty()) continue;
    auto row = ParseExportLine(line->text);
    if (!row) return fail(row.error().message);
    // The macros inside return from the lambda, not from RunImport. A refused row therefore ends
    // up in `inserted`, and the line number can be added below.
    registry::Result<void> inserted = std::visit(
        [&](const auto& r) -> registry::Result<void> {
          using Row = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<Row, registry::MachineRow>) {
            TARN_RETURN_IF_ERROR(store->InsertMachine(r));
          } else if constexpr (std::is_same_v<Row, registry::ObservationRow>) {
            TARN_RETURN_IF_ERROR(store->InsertObservation(r));
          } else {
            // Takes whatever type is neither of the two above, so a new kind of row in the variant
            // needs its own branch before this one.
            TARN_RETURN_IF_ERROR(store->InsertLicence(r));
          }
          return {};
        },
        *row);
    if (!inserted) return fail(inserted.error().message);
  }
  // Where rows go in bulk, a row refused shows only here, no longer tied
  // to its line.
  registry::Result<void> loaded = store->EndLoad();
  // Commits only if EndLoad succeeded; a failure of either step is reported the same way below.
  if (loaded) loaded = write.Commit();
  if (!loaded) {
    Complain(loaded.error().message + "; nothing imported");
    return kFailed;
  }
  return 0;
}

Status RunCommand(const Options& options, const std::string& path) {
  switch (options.command) {
    case Command::kEnroll:
    case Command::kCheck:
      return RunCodes(options, path);
    case Command::kShow:
    case Command::kHistory:
      return RunShowOrHistory(options, path);
    case Command::kList:
      return RunList(options, path);
    case Command::kDuplicates:
      return RunDuplicates(options, path);
    case Command::kForget:
      return RunForget(options, path);
    case Command::kExport:
      return RunExport(path);
    case Command::kImport:
      return RunImport(path);
    case Command::kLicence:
      return RunLicence(options, path);
    case Command::kToken:
      return RunToken(options, path);
    case Command::kAudit:
      return RunAudit(options, path);
  }
  // Reached only by a command value with no case above; it fails without a message.
  return kFailed;
}

}  // namespace

int Run(std::span<const std::string_view> args) {
  auto options = ParseArguments(args);
  if (!options) {
    Complain(options.error().message);
    Complain("try \"tarn_machine_registry --help\"");
    return kFailed;
  }
  // Answered before the database path is worked out, so neither needs a registry. If both are set,
  // help wins.
  if (options->help || options->version) {
    std::string text = options->help ? HelpText() : VersionText();
    return utils::WriteAll(STDOUT_FILENO, text) == 0 ? 0 : kFailed;
  }
  auto path = registry::DatabasePath(
      options->db, [](const char* name) { return std::getenv(name); });
  if (!path) {
    Complain(path.error().message);
    return kFailed;
  }
  // libpq's TLS needs OpenSSL as configured.
  if (!registry::NamesPostgres(*path)) InitCryptoWithoutTls();
  Status status = RunCommand(*options, *path);
  if (!status) {
    Complain(status.error().message);
    return kFailed;
  }
  return *status;
}

}  // namespace tarn::registry_tool
