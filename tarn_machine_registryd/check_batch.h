#ifndef TARN_TARN_MACHINE_REGISTRYD_CHECK_BATCH_H_
#define TARN_TARN_MACHINE_REGISTRYD_CHECK_BATCH_H_

// The checks one loop gathers: on a store that fetches in bulk a round
// trip costs more than the lookups it carries, so the checks a loop read
// in one pass are decided together, in one read, and answered after it.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tarn_machine_registryd/http_server.h"
#include "tarn_machine_registryd/worker.h"
#include "tarn_registry/code_report.h"
#include "tarn_registry/decision.h"
#include "tarn_registry/store.h"

namespace tarn::registryd {

// Answers a request kept to be answered later, on its loop's thread.
using Answerer = std::move_only_function<void(http::Response)>;

// Decides the checks' codes together, in one read of its own.
utils::Result<void> CheckTogether(registry::Store& store,
                                  std::span<registry::CodeReport* const> codes,
                                  registry::Match match);

class CheckBatch {
 public:
  struct Kept {
    Answerer answer;
    std::string request_id;
    std::vector<registry::CodeReport> reports;
    http::Response frame;  // the route, the token's name, the limit's headers
  };

  // Keeps a check for Flush; first decides those already kept where the
  // read would grow past a request's worth of codes.
  void Keep(Kept check, Worker& worker, registry::Match match);

  // Decides every check kept, in one read of `worker`'s store, and
  // answers each: its results, or the store's failure.
  void Flush(Worker& worker, registry::Match match);

 private:
  std::vector<Kept> pending_;
  size_t codes_ = 0;
};

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_CHECK_BATCH_H_
