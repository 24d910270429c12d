/*
 * Gathers the checks of several requests and decides them in one store read. Keep adds a check and
 * flushes early when the codes would pass kMaxCodes; Flush decides what is pending and answers
 * each request through its own handle.
 */
#include "tarn_machine_registryd/check_batch.h"

#include <optional>
#include <utility>

#include "tarn_machine_registryd/answers.h"
#include "tarn_machine_registryd/handlers.h"
#include "tarn_machine_registryd/routes.h"

namespace tarn::registryd {

utils::Result<void> CheckTogether(registry::Store& store,
                                  std::span<registry::CodeReport* const> codes,
                                  registry::Match match) {
  TARN_ASSIGN_OR_RETURN(registry::Transaction read,
                        registry::Transaction::ReadOnce(store));
  // False and the empty stamp stand where Enroll passes true and the current time: a check records
  // nothing.
  TARN_RETURN_IF_ERROR(registry::DecideCodes(store, codes, false, match, ""));
  return read.Commit();
}

void CheckBatch::Keep(Kept check, Worker& worker, registry::Match match) {
  // A check is never split: with kMaxCodes - 1 codes pending, one of two codes flushes them first
  // and then waits alone. The count includes codes that did not open.
  if (!pending_.empty() && codes_ + check.reports.size() > kMaxCodes) {
    Flush(worker, match);
  }
  codes_ += check.reports.size();
  pending_.push_back(std::move(check));
}

void CheckBatch::Flush(Worker& worker, registry::Match match) {
  if (pending_.empty()) return;
  // Taken whole first: whatever throws below, what is not answered is
  // answered 500 as its handle goes, and none is answered twice.
  std::vector<Kept> batch = std::exchange(pending_, {});
  codes_ = 0;
  std::vector<registry::CodeReport*> opened;
  for (Kept& check : batch) {
    const auto more = Opened(check.reports);
    // These pointers lead into the reports held by `batch`, which must not be resized or moved
    // from until the codes are decided.
    opened.insert(opened.end(), more.begin(), more.end());
  }
  const auto decided = [&]() -> utils::Result<void> {
    TARN_ASSIGN_OR_RETURN(registry::Store * store, worker.Store());
    return CheckTogether(*store, opened, match);
  }();
  std::optional<http::Response> failure;
  if (!decided) {
    for (const Kept& check : batch) {
      LogFailure(check.request_id, decided.error().message);
    }
    // Asked for once for the whole batch, then copied into each answer.
    failure = worker.Failed(decided.error());
  }
  for (Kept& check : batch) {
    http::Response response =
        failure ? *failure : Results(std::move(check.reports));
    response.route = std::move(check.frame.route);
    response.token_name = std::move(check.frame.token_name);
    // Appended, so that headers the failure brought with it stay.
    for (auto& header : check.frame.headers) {
      response.headers.push_back(std::move(header));
    }
    check.answer(std::move(response));
  }
}

}  // namespace tarn::registryd
