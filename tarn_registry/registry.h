#ifndef TARN_TARN_REGISTRY_REGISTRY_H_
#define TARN_TARN_REGISTRY_REGISTRY_H_

// The registry's operations over a store's decision rows (decision_rows.h):
// each reads what the decision needs, asks it (decision.h), and writes what
// it decided. The caller holds the transaction (store.h), so that one code,
// or a batch of them, is decided and written as one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_registry/decision.h"
#include "tarn_registry/decision_rows.h"
#include "tarn_registry/store.h"  // Transaction, which the callers hold
#include "tarn_registry/store_walks.h"

namespace tarn::registry {

// An opened code, as the registry receives it.
struct Received {
  std::string code;  // as received
  Elements elements;
  std::string key_file;
  std::string warnings;  // warning ids, ","-joined
};

struct Outcome {
  Decision decision;
  bool recorded = false;
  // Elements changed since the last observation of the machine the code
  // was found to be (seen, known) or of the machine the label held
  // (label-taken, and a conflict under a taken label).
  ElementSet changed = 0;
};

// Decides on `received` under `label` and records it when the decision
// says so, stamped `now`. Inside a write transaction.
Result<Outcome> Enroll(DecisionRows& store, std::string_view label,
                       const Received& received, const EnrollPolicy& policy,
                       std::string_view now);

// The same decision as Enroll without a label: known, unknown, ambiguous or
// no-identity. Writes nothing.
Result<Outcome> Check(DecisionRows& store, const Elements& elements,
                      Match match);

// One code of a batch, under its label and policy.
struct Enrolment {
  std::string_view label;
  const Received* received;
  EnrollPolicy policy;
};

// How a batch reads what it looks up.
enum class Lookups {
  kAsTheStorePrefers,  // at once where the store fetches in bulk
  kAtOnce,
  kOneAtATime,
};

// Enroll of each code in turn, with the outcomes Enroll would give one
// after the other and the same rows written; what the batch looks up is
// read at once beforehand (BatchView) where `lookups` says so. Inside a
// write transaction.
Result<std::vector<Outcome>> EnrollEach(
    BatchRows& store, std::span<const Enrolment> batch, std::string_view now,
    Lookups lookups = Lookups::kAsTheStorePrefers);
// Check of each in turn, likewise. Read at once, a batch is one statement
// (EachMachineFor), which a read of one (Transaction::ReadOnce) may hold.
Result<std::vector<Outcome>> CheckEach(
    BatchRows& store, std::span<const Elements* const> batch, Match match,
    Lookups lookups = Lookups::kAsTheStorePrefers);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string UtcNow();

// Groups of labels whose machines share an identifying element.
struct SharedGroup {
  std::vector<MachineRow> machines;  // by id
  // Identifying elements shared by at least two of them.
  std::vector<std::string> product_ids;
  std::vector<std::string> hardware_addresses;
};
// The groups among `machines`: joined through any chain of shared elements
// (equal ignoring ASCII case), each group by id, the groups by their first
// id; machines that share nothing are left out. A shared value is shown as
// the first machine holding it has it, the values in byte order.
std::vector<SharedGroup> GroupSharing(std::vector<MachineRow> machines);
Result<std::vector<SharedGroup>> Duplicates(Walks& store);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_REGISTRY_H_
