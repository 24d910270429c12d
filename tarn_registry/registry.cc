/*
 * Decides on received codes, one by one or in batches, and groups machines that share elements.
 * Enroll and Check reduce the elements to an identity, fetch the rows that could matter, let
 * DecideEnroll or DecideCheck choose, and fill an Outcome; Enroll then carries out the chosen
 * write. The batch forms run these same two functions through DecideEach, on the store itself or
 * on a view loaded beforehand. An error returns at once with earlier writes left in place, for the
 * caller's transaction to undo.
 */
#include "tarn_registry/registry.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "tarn_registry/batch_view.h"
#include "utils/base/error_value.h"
#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

std::string Joined(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::string_view name : names) {
    if (!text.empty()) text += ',';
    text += name;
  }
  return text;
}

// The elements changed since the machine's last observation.
Result<ElementSet> ChangedSince(DecisionRows& store, int64_t machine_id,
                                const Elements& elements) {
  TARN_ASSIGN_OR_RETURN(auto last, store.LastObservation(machine_id));
  // With no earlier observation there is nothing to compare with, so no element counts as changed.
  if (!last) return ElementSet{0};
  return ChangedElements(last->elements, elements);
}

}  // namespace

Result<Outcome> Enroll(DecisionRows& store, std::string_view label,
                       const Received& received, const EnrollPolicy& policy,
                       std::string_view now) {
  const Identity identity = IdentityOf(received.elements);
  Outcome outcome;
  // Decided without touching the store. EnrollEach counts on that, as it loads no keys for such a
  // code.
  if (identity.empty()) {
    outcome.decision = DecideEnroll(identity, std::nullopt, {}, policy);
    return outcome;
  }
  TARN_ASSIGN_OR_RETURN(const std::optional<MachineRow> label_machine,
                        store.FindLabel(label));
  TARN_ASSIGN_OR_RETURN(const std::vector<MachineRow> candidates,
                        store.FindSharing(identity));
  outcome.decision = DecideEnroll(identity, label_machine, candidates, policy);
  const Decision& decision = outcome.decision;

  // Must come before InsertObservation, or the last observation would be this very code and no
  // change would show. It also precedes the return below, so a refusal under a taken label still
  // reports its changes.
  if (label_machine) {
    TARN_ASSIGN_OR_RETURN(
        outcome.changed,
        ChangedSince(store, label_machine->id, received.elements));
  }
  if (decision.write == Write::kNothing) return outcome;

  int64_t machine_id = 0;
  switch (decision.write) {
    case Write::kNothing:
      break;
    case Write::kNewMachine: {
      TARN_ASSIGN_OR_RETURN(
          machine_id, store.InsertMachine(MachineRow{
                          0, std::string(label), identity, std::string(now)}));
      break;
    }
    case Write::kObserve:
    case Write::kReplace: {
      // Both writes read label_machine unchecked, so DecideEnroll may choose them only when the
      // label holds a machine.
      machine_id = label_machine->id;
      // Observing merges the code's identity with the stored one; replacing takes the code's
      // identity whole, so an element the new code lacks is gone from the machine.
      Identity next = decision.write == Write::kObserve
                          ? MergeIdentity(label_machine->identity, identity)
                          : identity;
      if (next != label_machine->identity) {
        TARN_RETURN_IF_ERROR(store.SetIdentity(machine_id, next));
      }
      break;
    }
  }
  ObservationRow observation;
  observation.machine_id = machine_id;
  observation.observed_at = std::string(now);
  observation.event = std::string(EventName(decision.verdict, decision.write));
  observation.code = received.code;
  observation.elements = received.elements;
  observation.key_file = received.key_file;
  observation.warnings = received.warnings;
  observation.changed = Joined(ElementNames(outcome.changed));
  TARN_RETURN_IF_ERROR(store.InsertObservation(observation));
  outcome.recorded = true;
  return outcome;
}

Result<Outcome> Check(DecisionRows& store, const Elements& elements,
                      Match match) {
  const Identity identity = IdentityOf(elements);
  Outcome outcome;
  if (identity.empty()) {
    outcome.decision = DecideCheck(identity, {}, match);
    return outcome;
  }
  TARN_ASSIGN_OR_RETURN(const std::vector<MachineRow> candidates,
                        store.FindSharing(identity));
  outcome.decision = DecideCheck(identity, candidates, match);
  // The decision's machine is read for a known code alone; the other verdicts leave the changes at
  // 0.
  if (outcome.decision.verdict == Verdict::kKnown) {
    TARN_ASSIGN_OR_RETURN(
        outcome.changed,
        ChangedSince(store, outcome.decision.machine->id, elements));
  }
  return outcome;
}

namespace {

bool AtOnce(const BatchRows& store, Lookups lookups) {
  return lookups == Lookups::kAtOnce ||
         (lookups == Lookups::kAsTheStorePrefers && store.FetchesInBulk());
}

// Goes through IdentityOf as Enroll and Check do, so that the keys loaded are the ones FindSharing
// is asked for later.
void AddKeys(LookupKeys& keys, const Elements& elements) {
  const Identity identity = IdentityOf(elements);
  if (identity.product_id) keys.product_ids.push_back(*identity.product_id);
  if (identity.hardware_address) {
    keys.hardware_addresses.push_back(*identity.hardware_address);
  }
}

}  // namespace

namespace {

// `decide(target, item)` for each item of the batch in turn, where target
// is the store, or a view of it loaded at once with the keys that
// `add_keys(keys, item)` gives where `lookups` says so.
template <typename Item, typename AddKeys, typename Decide>
Result<std::vector<Outcome>> DecideEach(BatchRows& store, std::span<Item> batch,
                                        Lookups lookups,
                                        const AddKeys& add_keys,
                                        const Decide& decide) {
  std::vector<Outcome> outcomes;
  outcomes.reserve(batch.size());
  BatchView view(store);
  DecisionRows* target = &store;
  if (AtOnce(store, lookups)) {
    LookupKeys keys;
    for (const auto& item : batch) add_keys(keys, item);
    TARN_RETURN_IF_ERROR(view.Load(keys));
    target = &view;
  }
  // In batch order, as an earlier write can bear on a later decision: the second of two codes
  // under one new label has to find the machine the first inserted. The first error drops the
  // outcomes so far.
  for (const auto& item : batch) {
    TARN_ASSIGN_OR_RETURN(Outcome outcome, decide(*target, item));
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

}  // namespace

Result<std::vector<Outcome>> EnrollEach(BatchRows& store,
                                        std::span<const Enrolment> batch,
                                        std::string_view now, Lookups lookups) {
  return DecideEach(
      store, batch, lookups,
      [](LookupKeys& keys, const Enrolment& e) {
        // A code of no identity looks nothing up.
        if (IdentityOf(e.received->elements).empty()) return;
        keys.labels.emplace_back(e.label);
        AddKeys(keys, e.received->elements);
      },
      [&](DecisionRows& target, const Enrolment& e) {
        return Enroll(target, e.label, *e.received, e.policy, now);
      });
}

Result<std::vector<Outcome>> CheckEach(BatchRows& store,
                                       std::span<const Elements* const> batch,
                                       Match match, Lookups lookups) {
  return DecideEach(
      store, batch, lookups,
      [](LookupKeys& keys, const Elements* elements) {
        // No labels, as Check looks none up, and no test for an empty identity, as AddKeys then
        // adds nothing.
        AddKeys(keys, *elements);
      },
      [&](DecisionRows& target, const Elements* elements) {
        return Check(target, *elements, match);
      });
}

std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // With a four-digit year the text takes 20 characters, as in 1970-01-01T00:00:00Z. strftime
  // returns the length without the closing zero byte.
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

std::vector<SharedGroup> GroupSharing(std::vector<MachineRow> machines) {
  // Places in the sorted vector now follow the ids, which is what makes the first machine below
  // the one of lowest id.
  std::sort(
      machines.begin(), machines.end(),
      [](const MachineRow& a, const MachineRow& b) { return a.id < b.id; });
  const size_t n = machines.size();
  // Union-find over the machines' places.
  std::vector<size_t> parent(n);
  std::iota(parent.begin(), parent.end(), size_t{0});
  // Follows parents up to the root, pointing places on the way at their grandparents so that later
  // walks are shorter.
  auto find = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  // Each folded value: the first machine that has it, and how many do.
  struct Holders {
    size_t first;
    size_t count;
  };
  using Values = std::unordered_map<std::string, Holders>;
  Values products, hardware;
  auto hold = [&](Values& values, const std::optional<std::string>& value,
                  size_t i) {
    if (!value) return;
    // A new value starts at 0 and the next line makes it 1, so new and known values are counted
    // alike.
    auto [at, added] =
        values.try_emplace(utils::AsciiLower(*value), Holders{i, 0});
    ++at->second.count;
    // Hangs the root of i under the root of the value's first holder, so a root need not be its
    // group's first machine. With (a,x), (b,y), (a,y), place 2 goes under 0 by a, then 0 goes
    // under 1 by y, and the root is 1.
    if (!added) parent[find(i)] = find(at->second.first);
  };
  for (size_t i = 0; i < n; ++i) {
    hold(products, machines[i].identity.product_id, i);
    hold(hardware, machines[i].identity.hardware_address, i);
  }
  std::vector<size_t> members(n, 0);
  for (size_t i = 0; i < n; ++i) ++members[find(i)];
  // Groups numbered by their first machine, so they come in id order.
  std::vector<size_t> group_of(n, SIZE_MAX);
  std::vector<SharedGroup> groups;
  for (size_t i = 0; i < n; ++i) {
    const size_t root = find(i);
    if (members[root] < 2) continue;
    if (group_of[root] == SIZE_MAX) {
      group_of[root] = groups.size();
      groups.emplace_back();
    }
  }
  auto shown = [&](const Values& values,
                   std::optional<std::string> Identity::*element,
                   std::vector<std::string> SharedGroup::*shared) {
    for (const auto& [folded, holders] : values) {
      if (holders.count < 2) continue;
      // A value with two holders has joined them, so their root was given a group above and the
      // index is not SIZE_MAX.
      SharedGroup& group = groups[group_of[find(holders.first)]];
      (group.*shared).push_back(*(machines[holders.first].identity.*element));
    }
    for (SharedGroup& group : groups) {
      std::sort((group.*shared).begin(), (group.*shared).end());
    }
  };
  // Both calls must come before the loop that moves the machines out, since they read the values
  // to show from there.
  shown(products, &Identity::product_id, &SharedGroup::product_ids);
  shown(hardware, &Identity::hardware_address,
        &SharedGroup::hardware_addresses);
  for (size_t i = 0; i < n; ++i) {
    const size_t root = find(i);
    if (members[root] < 2) continue;
    groups[group_of[root]].machines.push_back(std::move(machines[i]));
  }
  return groups;
}

Result<std::vector<SharedGroup>> Duplicates(Walks& store) {
  std::vector<MachineRow> machines;
  // Needs no order from the walk, as GroupSharing sorts, and a machine that shares nothing drops
  // out there.
  TARN_RETURN_IF_ERROR(store.EachSharingMachine([&](const MachineRow& machine) {
    machines.push_back(machine);
    return true;
  }));
  return GroupSharing(std::move(machines));
}

}  // namespace tarn::registry
