// enroll and check: codes from the arguments or from standard input, in
// batches of one transaction each.

#include <optional>
#include <string>
#include <vector>

#include "tarn_machine_registry/commands.h"
#include "tarn_machine_registry/format.h"
#include "tarn_machine_registry/input.h"
#include "tarn_machine_registry/run.h"
#include "tarn_open/key_ring.h"
#include "tarn_registry/open_store.h"
#include "tarn_registry/registry.h"
#include "utils/base/line_reader.h"
#include "utils/base/strings.h"

namespace tarn::registry_tool {
namespace {

using registry::OpenMode;
using registry::Store;
using registry::Transaction;

std::string Joined(const std::vector<Warning>& warnings) {
  std::string ids;
  for (const Warning& warning : warnings) {
    if (!ids.empty()) ids += ',';
    ids += warning.id;
  }
  return ids;
}

// Opens `code` under the ring: the report with `received` filled, or with
// `unopened` saying why not.
CodeReport OpenCode(KeyRing& ring, std::string_view code, Source source) {
  CodeReport report;
  report.source = source;
  OpenResult opened = ring.Open(code);
  if (opened.verdict != OpenVerdict::kOpened) {
    report.unopened =
        std::string(VerdictText(opened.verdict)) + ": " + opened.reason;
    return report;
  }
  const MachineCode& machine = *opened.code;
  report.received.code = std::string(code);
  report.received.elements = {std::string(machine.product_id()),
                              std::string(machine.hardware_address()),
                              std::string(machine.internal_address()),
                              std::string(machine.external_address())};
  report.received.key_file = ring.name(opened.key_index);
  report.received.warnings = Joined(opened.warnings);
  return report;
}

bool Wanted(const CodeReport& report) {
  if (report.unopened) return false;
  return report.enroll
             ? report.outcome.recorded
             : report.outcome.decision.verdict == registry::Verdict::kKnown;
}

std::optional<KeyRing> LoadRing(const Options& options) {
  LoadedKeyRing loaded = LoadKeyRing(options.key_files);
  for (const std::string& complaint : loaded.complaints) Complain(complaint);
  if (loaded.ring.size() == 0) {
    Complain("no key to open codes with");
    return std::nullopt;
  }
  return std::move(loaded.ring);
}

// enroll and check: the codes of the arguments, or of standard input in
// batches, each batch decided and written in one transaction.
class CodeSession {
 public:
  CodeSession(const Options& options, KeyRing& ring, Store& store,
              Output& output)
      : options_(options), ring_(ring), store_(store), output_(output) {}

  // False when the store failed; it has said why.
  bool Add(std::string_view label, std::string_view code, Source source) {
    CodeReport report = OpenCode(ring_, code, source);
    report.enroll = enroll();
    report.label = std::string(label);
    last_ = source;
    if (!report.unopened) {
      if (!transaction_) {
        batch_first_ = source;
        auto began =
            enroll() ? Transaction::Write(store_) : Transaction::Read(store_);
        if (!began) return Fail(began.error());
        transaction_.emplace(std::move(*began));
      }
      auto outcome = enroll()
                         ? registry::Enroll(store_, label, report.received,
                                            {options_.match, options_.replace,
                                             options_.allow_duplicate},
                                            now_)
                         : registry::Check(store_, report.received.elements,
                                           options_.match);
      if (!outcome) return Fail(outcome.error());
      report.outcome = std::move(*outcome);
    }
    all_wanted_ = all_wanted_ && Wanted(report);
    pending_ += FormatCode(report, options_.json);
    return true;
  }

  // A line that is no code for this command: said on standard error, and
  // with --json as an object of its own among the results.
  void Reject(Source source, std::string_view why, std::string_view line) {
    all_wanted_ = false;
    Complain("line " + std::to_string(source.index) + ": " + std::string(why));
    if (!options_.json) return;
    CodeReport report;
    report.source = source;
    report.enroll = enroll();
    report.unopened = std::string(why);
    report.refused_line = std::string(line);
    pending_ += FormatCode(report, true);
  }

  // Counts a line of standard input toward the batch, whatever became of
  // it (a code, a refusal, nothing), and says whether the batch is full:
  // the bytes of results waiting for the commit count too, so that memory
  // stays bounded for any input.
  bool CountLine() {
    ++lines_in_batch_;
    return lines_in_batch_ >= kBatchSize || pending_.size() >= kMaxPending;
  }

  // Commits what is under way and writes its results, out of the buffer:
  // whoever waits for them gets them when the batch ends.
  bool EndBatch() {
    if (transaction_) {
      Transaction transaction = std::move(*transaction_);
      transaction_.reset();
      if (auto committed = transaction.Commit(); !committed) {
        return Fail(committed.error(), true);
      }
    }
    lines_in_batch_ = 0;
    batch_first_ = Source{};
    if (enroll()) now_ = registry::UtcNow();
    output_.Write(pending_);
    output_.Flush();
    pending_.clear();
    return true;
  }

  bool all_wanted() const { return all_wanted_; }

 private:
  bool enroll() const { return options_.command == Command::kEnroll; }
  // `committing`: a server may have committed before the connection to it
  // was lost, and no one can tell.
  bool Fail(const utils::ErrorValue& error, bool committing = false) {
    transaction_.reset();
    pending_.clear();
    Complain(error.message);
    if (enroll() && batch_first_.from_stdin) {
      Complain("lines " + std::to_string(batch_first_.index) + " to " +
               std::to_string(last_.index) +
               " (the batch under way) were not recorded" +
               (committing ? " unless the commit that failed reached the store"
                           : "") +
               "; every line before them was");
    }
    return false;
  }

  const Options& options_;
  KeyRing& ring_;
  Store& store_;
  Output& output_;
  std::optional<Transaction> transaction_;
  std::string pending_;
  size_t lines_in_batch_ = 0;
  // The first and the latest line of the batch under way.
  Source batch_first_, last_;
  bool all_wanted_ = true;
  // Enrolments are stamped; a check needs no clock (nor the time zone
  // files the C library reads for it).
  std::string now_ = enroll() ? registry::UtcNow() : std::string();
};

// One line of standard input: a code, or a line refused or skipped. False
// when the store failed.
bool TakeLine(CodeSession& session, Source source,
              const utils::LineReader::Line& line, bool enroll) {
  if (line.cut) {
    session.Reject(source,
                   "longer than " + std::to_string(kMaxLineBytes) + " bytes",
                   line.text);
    return true;
  }
  InputLine input = SplitLine(line.text);
  if (input.skip) return true;
  if (enroll) {
    if (input.head.empty()) {
      session.Reject(source,
                     "no label and code: " + utils::QuoteForMessage(input.code),
                     line.text);
      return true;
    }
    if (auto problem = registry::LabelProblem(input.head)) {
      session.Reject(source,
                     *problem + ": " + utils::QuoteForMessage(input.head),
                     line.text);
      return true;
    }
  }
  return session.Add(input.head, input.code, source);
}

}  // namespace

Status RunCodes(const Options& options, const std::string& path) {
  auto ring = LoadRing(options);
  if (!ring) return kFailed;
  const bool enroll = options.command == Command::kEnroll;
  if (enroll && !options.args.empty()) {
    if (auto problem = registry::LabelProblem(options.args[0])) {
      return std::unexpected(utils::ErrorValue{
          *problem + ": " + utils::QuoteForMessage(options.args[0])});
    }
  }
  TARN_ASSIGN_OR_RETURN(const auto store,
                        registry::OpenAnyStore(
                            path, enroll ? OpenMode::kWrite : OpenMode::kRead));
  Output output;
  CodeSession session(options, *ring, *store, output);

  if (!options.args.empty()) {
    if (enroll) {
      if (!session.Add(options.args[0], options.args[1],
                       Source{false, options.places[1]})) {
        return kFailed;
      }
    } else {
      for (size_t i = 0; i < options.args.size(); ++i) {
        if (!session.Add("", options.args[i],
                         Source{false, options.places[i]})) {
          return kFailed;
        }
      }
    }
    if (!session.EndBatch()) return kFailed;
  } else {
    utils::LineReader reader(STDIN_FILENO, kMaxLineBytes);
    for (size_t number = 1;; ++number) {
      auto line = reader.Next();
      if (!line) {
        session.EndBatch();
        output.Finish();
        Complain(line.error().message);
        return kFailed;
      }
      if (!*line) break;
      if (!TakeLine(session, Source{true, number}, **line, enroll)) {
        return kFailed;
      }
      // Whatever became of the line: a batch never waits for more input
      // while it holds the store.
      if (session.CountLine() || !reader.LineReady()) {
        if (!session.EndBatch()) return kFailed;
      }
    }
    if (!session.EndBatch()) return kFailed;
  }
  if (!output.Finish()) return kFailed;
  return session.all_wanted() ? 0 : kRefused;
}

}  // namespace tarn::registry_tool
