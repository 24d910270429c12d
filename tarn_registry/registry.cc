#include "tarn_registry/registry.h"

#include <algorithm>
#include <ctime>
#include <map>

namespace tarn::registry {
namespace {

std::vector<KnownMachine> Known(const std::vector<MachineRow>& rows) {
  std::vector<KnownMachine> known;
  known.reserve(rows.size());
  for (const MachineRow& row : rows) {
    known.push_back(KnownMachine{row.id, row.label, row.identity});
  }
  return known;
}

std::string Joined(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::string_view name : names) {
    if (!text.empty()) text += ',';
    text += name;
  }
  return text;
}

// The elements changed since the machine's last observation.
Result<ElementSet> ChangedSince(Store& store, int64_t machine_id,
                                const Elements& elements) {
  auto last = store.LastObservation(machine_id);
  if (!last) return std::unexpected(last.error());
  if (!*last) return ElementSet{0};
  return ChangedElements((*last)->elements, elements);
}

}  // namespace

Result<Outcome> Enroll(Store& store, std::string_view label,
                       const Received& received, const EnrollPolicy& policy,
                       std::string_view now) {
  const Identity identity = IdentityOf(received.elements);
  Outcome outcome;
  if (identity.empty()) {
    outcome.decision = DecideEnroll(identity, std::nullopt, {}, policy);
    return outcome;
  }
  auto own = store.FindLabel(label);
  if (!own) return std::unexpected(own.error());
  auto sharing = store.FindSharing(identity);
  if (!sharing) return std::unexpected(sharing.error());
  std::optional<KnownMachine> label_machine;
  if (*own) {
    label_machine = KnownMachine{(*own)->id, (*own)->label, (*own)->identity};
  }
  const std::vector<KnownMachine> candidates = Known(*sharing);
  outcome.decision = DecideEnroll(identity, label_machine, candidates, policy);
  const Decision& decision = outcome.decision;

  if (label_machine) {
    auto changed = ChangedSince(store, label_machine->id, received.elements);
    if (!changed) return std::unexpected(changed.error());
    outcome.changed = *changed;
  }
  if (decision.write == Write::kNothing) return outcome;

  int64_t machine_id = 0;
  switch (decision.write) {
    case Write::kNothing:
      break;
    case Write::kNewMachine: {
      auto inserted = store.InsertMachine(
          MachineRow{0, std::string(label), identity, std::string(now)});
      if (!inserted) return std::unexpected(inserted.error());
      machine_id = *inserted;
      break;
    }
    case Write::kObserve:
    case Write::kReplace: {
      machine_id = label_machine->id;
      Identity next = decision.write == Write::kObserve
                          ? MergeIdentity(label_machine->identity, identity)
                          : identity;
      if (next != label_machine->identity) {
        if (auto set = store.SetIdentity(machine_id, next); !set) {
          return std::unexpected(set.error());
        }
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
  if (auto inserted = store.InsertObservation(observation); !inserted) {
    return std::unexpected(inserted.error());
  }
  outcome.recorded = true;
  return outcome;
}

Result<Outcome> Check(Store& store, const Elements& elements, Match match) {
  const Identity identity = IdentityOf(elements);
  Outcome outcome;
  if (identity.empty()) {
    outcome.decision = DecideCheck(identity, {}, match);
    return outcome;
  }
  auto sharing = store.FindSharing(identity);
  if (!sharing) return std::unexpected(sharing.error());
  outcome.decision = DecideCheck(identity, Known(*sharing), match);
  if (outcome.decision.verdict == Verdict::kKnown) {
    auto changed = ChangedSince(store, outcome.decision.machine->id, elements);
    if (!changed) return std::unexpected(changed.error());
    outcome.changed = *changed;
  }
  return outcome;
}

std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

Result<std::vector<SharedGroup>> Duplicates(Store& store) {
  auto pairs = store.SharingPairs();
  if (!pairs) return std::unexpected(pairs.error());
  std::vector<SharedGroup> groups;
  for (const std::vector<int64_t>& ids : GroupShared(*pairs)) {
    SharedGroup group;
    std::map<std::string, int> products, hardware;
    for (int64_t id : ids) {
      auto machine = store.FindMachine(id);
      if (!machine) return std::unexpected(machine.error());
      if (!*machine) continue;
      const Identity& identity = (*machine)->identity;
      if (identity.product_id) ++products[*identity.product_id];
      if (identity.hardware_address) ++hardware[*identity.hardware_address];
      group.machines.push_back(std::move(**machine));
    }
    for (const auto& [value, count] : products) {
      if (count > 1) group.product_ids.push_back(value);
    }
    for (const auto& [value, count] : hardware) {
      if (count > 1) group.hardware_addresses.push_back(value);
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace tarn::registry
