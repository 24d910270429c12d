// enroll and check: codes from the arguments or from standard input, in
// batches of one transaction each.

#include <optional>
#include <string>
#include <vector>

#include "tarn_machine_registry/commands.h"
#include "tarn_machine_registry/run.h"
#include "tarn_open/key_ring.h"
#include "tarn_registry/code_report.h"
#include "tarn_registry/input.h"
#include "tarn_registry/open_store.h"
#include "tarn_registry/registry.h"
#include "tarn_registry/report_format.h"
#include "utils/base/line_reader.h"
#include "utils/base/strings.h"

namespace tarn::registry_tool {
namespace {

using registry::CodeReport;
using registry::kMaxLineBytes;
using registry::OpenMode;
using registry::Source;
using registry::Store;
using registry::Transaction;

bool Wanted(const CodeReport& report) {
  if (report.unopened) return false;
  return report.enroll
             ? report.outcome.recorded
             : report.outcome.decision.verdict == registry::Verdict::kKnown;
}

// enroll and check: the codes of the arguments, or of standard input in
// batches. A batch's codes are opened as they come and decided together when
// it ends, in one transaction, so that what they look up in the store is
// read at once where the store is a round trip away.
class CodeSession {
 public:
  CodeSession(const Options& options, KeyRing& ring, Store& store,
              Output& output)
      : options_(options), ring_(ring), store_(store), output_(output) {}

  void Add(std::string_view label, std::string_view code, Source source) {
    CodeReport report = registry::OpenCode(ring_, code, source);
    report.enroll = enroll();
    report.label = std::string(label);
    report.policy = {options_.match, options_.replace,
                     options_.allow_duplicate};
    last_ = source;
    if (report.unopened) {
      Settled(report);
      return;
    }
    if (codes_.empty()) batch_first_ = source;
    held_ += code.size() + label.size() + sizeof report;
    codes_.push_back({pending_.size(), std::move(report)});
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
    Settled(report);
  }

  // Counts a line of standard input toward the batch, whatever became of
  // it (a code, a refusal, nothing), and says whether the batch is full:
  // the bytes it holds count too, so that memory stays bounded for any
  // input.
  bool CountLine() {
    ++lines_in_batch_;
    return lines_in_batch_ >= kBatchSize ||
           pending_.size() + held_ >= kMaxPending;
  }

  // Decides and commits the batch, then writes its results: whoever waits
  // for them gets them when the batch ends. False when the store failed;
  // it has said why.
  bool EndBatch() {
    if (!codes_.empty()) {
      auto began =
          enroll() ? Transaction::Write(store_) : Transaction::Read(store_);
      if (!began) return Fail(began.error());
      Transaction transaction = std::move(*began);
      if (auto decided = Decide(); !decided) return Fail(decided.error());
      if (auto committed = transaction.Commit(); !committed) {
        return Fail(committed.error(), true);
      }
    }
    // The decided codes' results in their places among the others.
    size_t from = 0;
    for (const Held& held : codes_) {
      all_wanted_ = all_wanted_ && Wanted(held.report);
      recorded_ += held.report.outcome.recorded ? 1 : 0;
      output_.Write(std::string_view(pending_).substr(from, held.at - from));
      output_.Write(registry::FormatCode(held.report, options_.json));
      from = held.at;
    }
    output_.Write(std::string_view(pending_).substr(from));
    output_.Flush();
    Reset();
    if (enroll()) now_ = registry::UtcNow();
    return true;
  }

  bool all_wanted() const { return all_wanted_; }
  size_t recorded() const { return recorded_; }

 private:
  bool enroll() const { return options_.command == Command::kEnroll; }

  // A code whose result is known without the store.
  void Settled(const CodeReport& report) {
    all_wanted_ = all_wanted_ && Wanted(report);
    pending_ += registry::FormatCode(report, options_.json);
  }

  utils::Result<void> Decide() {
    std::vector<CodeReport*> codes;
    for (Held& held : codes_) codes.push_back(&held.report);
    return registry::DecideCodes(store_, codes, enroll(), options_.match, now_);
  }

  void Reset() {
    codes_.clear();
    pending_.clear();
    held_ = 0;
    lines_in_batch_ = 0;
    batch_first_ = Source{};
  }

  // `committing`: a server may have committed before the connection to it
  // was lost, and no one can tell.
  bool Fail(const utils::ErrorValue& error, bool committing = false) {
    Complain(error.message);
    if (enroll() && !codes_.empty() && batch_first_.from_stdin) {
      Complain("lines " + std::to_string(batch_first_.index) + " to " +
               std::to_string(last_.index) +
               " (the batch under way) were not recorded" +
               (committing ? " unless the commit that failed reached the store"
                           : "") +
               "; every line before them was");
    }
    Reset();
    return false;
  }

  const Options& options_;
  KeyRing& ring_;
  Store& store_;
  Output& output_;
  // The batch's codes to decide, each with where its result goes among
  // the results known already (pending_).
  struct Held {
    size_t at;
    CodeReport report;
  };
  std::vector<Held> codes_;
  std::string pending_;
  size_t held_ = 0;  // bytes held in codes_, about
  size_t lines_in_batch_ = 0;
  // The first code to decide and the latest line of the batch under way.
  Source batch_first_, last_;
  bool all_wanted_ = true;
  size_t recorded_ = 0;  // codes recorded so far
  // Enrolments are stamped; a check needs no clock (nor the time zone
  // files the C library reads for it).
  std::string now_ = enroll() ? registry::UtcNow() : std::string();
};

// One line of standard input: a code, or a line refused or skipped.
void TakeLine(CodeSession& session, Source source,
              const utils::LineReader::Line& line, bool enroll) {
  if (line.cut) {
    session.Reject(source,
                   "longer than " + std::to_string(kMaxLineBytes) + " bytes",
                   line.text);
    return;
  }
  registry::InputLine input = registry::SplitLine(line.text);
  if (input.skip) return;
  if (enroll) {
    if (input.head.empty()) {
      session.Reject(source,
                     "no label and code: " + utils::QuoteForMessage(input.code),
                     line.text);
      return;
    }
    if (auto problem = registry::LabelProblem(input.head)) {
      session.Reject(source,
                     *problem + ": " + utils::QuoteForMessage(input.head),
                     line.text);
      return;
    }
  }
  session.Add(input.head, input.code, source);
}

}  // namespace

std::optional<KeyRing> LoadRing(const Options& options) {
  LoadedKeyRing loaded = LoadKeyRing(options.key_files);
  for (const std::string& complaint : loaded.complaints) Complain(complaint);
  if (loaded.ring.size() == 0) {
    Complain("no key to open codes with");
    return std::nullopt;
  }
  return std::move(loaded.ring);
}

constexpr size_t kAnalyzeAfter = 10000;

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
      session.Add(options.args[0], options.args[1],
                  Source{false, options.places[1]});
    } else {
      for (size_t i = 0; i < options.args.size(); ++i) {
        session.Add("", options.args[i], Source{false, options.places[i]});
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
      TakeLine(session, Source{true, number}, **line, enroll);
      // Whatever became of the line: a batch never waits for more input
      // while it holds the store.
      if (session.CountLine() || !reader.LineReady()) {
        if (!session.EndBatch()) return kFailed;
      }
    }
    if (!session.EndBatch()) return kFailed;
  }
  if (!output.Finish()) return kFailed;
  // A registry that grew by this much may be planned for as it was before,
  // by walks of whole tables for every lookup, until the database looks
  // again by itself (PostgreSQL's autovacuum, a minute or more later).
  // What is recorded stays recorded if this fails: the planner is then
  // only as late as it would have been.
  if (session.recorded() >= kAnalyzeAfter) (void)store->Analyze();
  return session.all_wanted() ? 0 : kRefused;
}

}  // namespace tarn::registry_tool
