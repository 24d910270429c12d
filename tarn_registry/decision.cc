#include "tarn_registry/decision.h"

#include <algorithm>
#include <array>
#include <utility>

#include "tarn_open/open_code.h"
#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

constexpr std::array<std::pair<Element, std::string_view>, 4> kNames = {{
    {kProductId, "product_id"},
    {kHardwareAddress, "hardware_address"},
    {kInternalAddress, "internal_address"},
    {kExternalAddress, "external_address"},
}};

// The identifying elements `identity` carries.
ElementSet Carried(const Identity& identity) {
  return (identity.product_id ? ElementSet{kProductId} : 0) |
         (identity.hardware_address ? ElementSet{kHardwareAddress} : 0);
}

// What the candidates make of a code: the machine it is, and the labels
// around it. Duplicates let through share one identity and count as one
// machine. When several machines match, the one that matches on every
// identifying element the code carries is the machine (the label's own
// machine first); a code that no single machine matches so, and that
// matches machines of different identities, is ambiguous: one machine's
// product identifier with another's hardware address.
struct Found {
  std::vector<const MachineRow*> matching;  // every machine matched
  const MachineRow* machine = nullptr;      // the one it is, if any
  bool ambiguous = false;
};

Found FindMatching(const Identity& code, std::span<const MachineRow> candidates,
                   Match match, int64_t own_id) {
  Found found;
  for (const MachineRow& machine : candidates) {
    if (Matches(code, machine.identity, match)) {
      found.matching.push_back(&machine);
    }
  }
  if (found.matching.empty()) return found;
  const ElementSet carried = Carried(code);
  std::vector<const MachineRow*> best;
  for (const MachineRow* machine : found.matching) {
    if (SharedElements(code, machine->identity) == carried) {
      best.push_back(machine);
    }
  }
  if (best.empty()) {
    // No machine matches on all of them: one only where every machine
    // matched is a duplicate of the first.
    for (const MachineRow* machine : found.matching) {
      if (!SameIdentity(machine->identity, found.matching.front()->identity)) {
        found.ambiguous = true;
        return found;
      }
    }
    best = found.matching;
  }
  auto own = std::find_if(best.begin(), best.end(),
                          [&](const MachineRow* m) { return m->id == own_id; });
  if (own != best.end()) {
    found.machine = *own;
    return found;
  }
  // A code without one of the elements may match machines of different
  // identities on all it carries: no telling which.
  for (const MachineRow* machine : best) {
    if (!SameIdentity(machine->identity, best.front()->identity)) {
      found.ambiguous = true;
      return found;
    }
  }
  found.machine = best.front();
  return found;
}

// The labels of the matched machines but `machine` and `except`: those of
// `machine`'s own identity (duplicates of it) into `same`, the others into
// `sharing`.
void SplitLabels(const Found& found, const MachineRow& machine, int64_t except,
                 std::vector<std::string>& same,
                 std::vector<std::string>& sharing) {
  for (const MachineRow* other : found.matching) {
    if (other->id == except || other->id == machine.id) continue;
    (SameIdentity(other->identity, machine.identity) ? same : sharing)
        .push_back(other->label);
  }
}

// What of `code` still tells the candidates apart. An element that
// machines of two different identities hold identifies none of them (a
// fleet of boards that ship one UUID, cloned virtual machines): it goes,
// into `fleet`, and so does `holder`, the first of those machines that is
// not `own_id`. Duplicates let through share one identity and hold an
// element as one machine.
struct Telling {
  Identity identity;
  ElementSet fleet = 0;
  const MachineRow* holder = nullptr;
};

Telling TellingElements(const Identity& code,
                        std::span<const MachineRow> candidates,
                        int64_t own_id) {
  Telling telling{code};
  for (const Element element : {kProductId, kHardwareAddress}) {
    const MachineRow* first = nullptr;
    for (const MachineRow& machine : candidates) {
      if ((SharedElements(code, machine.identity) & element) == 0) continue;
      if (first == nullptr) {
        first = &machine;
      } else if (!SameIdentity(first->identity, machine.identity)) {
        telling.fleet |= element;
        break;
      }
    }
  }
  if (telling.fleet == 0) return telling;
  if (telling.fleet & kProductId) telling.identity.product_id.reset();
  if (telling.fleet & kHardwareAddress) {
    telling.identity.hardware_address.reset();
  }
  for (const MachineRow& machine : candidates) {
    if (machine.id != own_id &&
        (SharedElements(code, machine.identity) & telling.fleet) != 0) {
      telling.holder = &machine;
      break;
    }
  }
  return telling;
}

// What a conflict under `label_machine` writes.
Write ConflictWrite(const std::optional<MachineRow>& label_machine,
                    const EnrollPolicy& policy) {
  if (!policy.allow_duplicate || (label_machine && !policy.replace)) {
    return Write::kNothing;
  }
  return label_machine ? Write::kReplace : Write::kNewMachine;
}

std::vector<std::string> LabelsBut(const Found& found, int64_t except) {
  std::vector<std::string> labels;
  for (const MachineRow* machine : found.matching) {
    if (machine->id != except) labels.push_back(machine->label);
  }
  return labels;
}

}  // namespace

bool IdentifiesProduct(std::string_view product_id) {
  return !product_id.empty() && product_id != "error" &&
         !IsPlaceholderProductId(product_id);
}

bool IdentifiesHardware(std::string_view hardware_address) {
  if (hardware_address.size() < 2) return false;
  int high = utils::HexValue(hardware_address[0]);
  int low = utils::HexValue(hardware_address[1]);
  if (high < 0 || low < 0) return false;
  // The first byte's two low bits: multicast, locally administered.
  if ((low & 0x3) != 0) return false;
  return std::any_of(hardware_address.begin(), hardware_address.end(),
                     [](char c) { return c != '0' && c != ':'; });
}

Identity IdentityOf(const Elements& elements) {
  Identity identity;
  if (IdentifiesProduct(elements.product_id)) {
    identity.product_id = elements.product_id;
  }
  if (IdentifiesHardware(elements.hardware_address)) {
    identity.hardware_address = elements.hardware_address;
  }
  return identity;
}

std::vector<std::string_view> ElementNames(ElementSet set) {
  std::vector<std::string_view> names;
  for (const auto& [element, name] : kNames) {
    if (set & element) names.push_back(name);
  }
  return names;
}

std::optional<ElementSet> ElementFromName(std::string_view name) {
  for (const auto& [element, known] : kNames) {
    if (known == name) return element;
  }
  return std::nullopt;
}

bool SameElement(std::string_view a, std::string_view b) {
  return utils::EqualsIgnoringAsciiCase(a, b);
}

bool SameIdentity(const Identity& a, const Identity& b) {
  auto same = [](const std::optional<std::string>& x,
                 const std::optional<std::string>& y) {
    return x && y ? SameElement(*x, *y) : !x && !y;
  };
  return same(a.product_id, b.product_id) &&
         same(a.hardware_address, b.hardware_address);
}

ElementSet SharedElements(const Identity& a, const Identity& b) {
  ElementSet shared = 0;
  if (a.product_id && b.product_id &&
      SameElement(*a.product_id, *b.product_id)) {
    shared |= kProductId;
  }
  if (a.hardware_address && b.hardware_address &&
      SameElement(*a.hardware_address, *b.hardware_address)) {
    shared |= kHardwareAddress;
  }
  return shared;
}

ElementSet ChangedElements(const Elements& before, const Elements& after) {
  ElementSet changed = 0;
  if (!SameElement(before.product_id, after.product_id)) changed |= kProductId;
  if (!SameElement(before.hardware_address, after.hardware_address)) {
    changed |= kHardwareAddress;
  }
  if (before.internal_address != after.internal_address) {
    changed |= kInternalAddress;
  }
  if (before.external_address != after.external_address) {
    changed |= kExternalAddress;
  }
  return changed;
}

bool Matches(const Identity& code, const Identity& machine, Match match) {
  ElementSet shared = SharedElements(code, machine);
  if (shared == 0) return false;
  if (match == Match::kAny) return true;
  ElementSet common = 0;
  if (code.product_id && machine.product_id) common |= kProductId;
  if (code.hardware_address && machine.hardware_address) {
    common |= kHardwareAddress;
  }
  return shared == common;
}

Identity MergeIdentity(const Identity& machine, const Identity& code) {
  Identity merged = machine;
  if (code.product_id) merged.product_id = code.product_id;
  if (code.hardware_address) merged.hardware_address = code.hardware_address;
  return merged;
}

std::string_view VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kNew:
      return "new";
    case Verdict::kSeen:
      return "seen";
    case Verdict::kConflict:
      return "conflict";
    case Verdict::kLabelTaken:
      return "label-taken";
    case Verdict::kAmbiguous:
      return "ambiguous";
    case Verdict::kNoIdentity:
      return "no-identity";
    case Verdict::kKnown:
      return "known";
    case Verdict::kUnknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view EventName(Verdict verdict, Write write) {
  // The places in kEventNames.
  enum : size_t { kNewEvent, kSeenEvent, kDuplicateEvent, kReplacedEvent };
  switch (write) {
    case Write::kNothing:
      return "";
    case Write::kNewMachine:
      return kEventNames[verdict == Verdict::kConflict ? kDuplicateEvent
                                                       : kNewEvent];
    case Write::kObserve:
      return kEventNames[kSeenEvent];
    case Write::kReplace:
      return kEventNames[kReplacedEvent];
  }
  return "";
}

Decision DecideEnroll(const Identity& code,
                      const std::optional<MachineRow>& label_machine,
                      std::span<const MachineRow> candidates,
                      const EnrollPolicy& policy) {
  Decision decision;
  if (code.empty()) {
    decision.verdict = Verdict::kNoIdentity;
    return decision;
  }
  const int64_t own_id = label_machine ? label_machine->id : -1;
  const Telling telling = TellingElements(code, candidates, own_id);
  if (telling.identity.empty()) {
    decision.verdict = Verdict::kNoIdentity;
    return decision;
  }
  const Identity& told = telling.identity;
  Found found = FindMatching(told, candidates, policy.match, own_id);
  if (found.machine == nullptr && !found.ambiguous && telling.fleet != 0) {
    // Another machine of the fleet: what it shares with them is no sign of
    // any one of them, so it is one more, under the label given.
    decision.verdict = Verdict::kConflict;
    decision.machine = *telling.holder;
    decision.matched = SharedElements(code, telling.holder->identity);
    decision.other_labels.push_back(telling.holder->label);
    decision.write = ConflictWrite(label_machine, policy);
    return decision;
  }
  if (found.ambiguous) {
    decision.verdict = Verdict::kAmbiguous;
    decision.other_labels = LabelsBut(found, own_id);
    // The first that is not the label's own.
    const MachineRow* other =
        *std::find_if(found.matching.begin(), found.matching.end(),
                      [&](const MachineRow* m) { return m->id != own_id; });
    decision.machine = *other;
    decision.matched = SharedElements(told, other->identity);
    return decision;
  }
  if (found.machine != nullptr && found.machine->id == own_id) {
    decision.verdict = Verdict::kSeen;
    decision.write = Write::kObserve;
    decision.machine = *found.machine;
    decision.matched = SharedElements(told, found.machine->identity);
    std::vector<std::string> same;
    SplitLabels(found, *found.machine, own_id, same, decision.sharing_labels);
    decision.sharing_labels.insert(decision.sharing_labels.begin(),
                                   same.begin(), same.end());
    return decision;
  }
  if (found.machine != nullptr) {
    // The machine stands under another label; letting it through under a
    // label that holds yet another machine also moves that label.
    decision.verdict = Verdict::kConflict;
    decision.machine = *found.machine;
    decision.matched = SharedElements(told, found.machine->identity);
    // Its own label first.
    decision.other_labels.push_back(found.machine->label);
    SplitLabels(found, *found.machine, own_id, decision.other_labels,
                decision.sharing_labels);
    decision.write = ConflictWrite(label_machine, policy);
    return decision;
  }
  if (label_machine) {
    decision.verdict = Verdict::kLabelTaken;
    decision.machine = *label_machine;
    if (policy.replace) decision.write = Write::kReplace;
    return decision;
  }
  decision.verdict = Verdict::kNew;
  decision.write = Write::kNewMachine;
  return decision;
}

Decision DecideCheck(const Identity& code,
                     std::span<const MachineRow> candidates, Match match) {
  Decision decision;
  if (code.empty()) {
    decision.verdict = Verdict::kNoIdentity;
    return decision;
  }
  const Identity told = TellingElements(code, candidates, -1).identity;
  if (told.empty()) {
    decision.verdict = Verdict::kNoIdentity;
    return decision;
  }
  // A machine matched only through what a fleet shares is none of them.
  Found found = FindMatching(told, candidates, match, -1);
  if (found.matching.empty()) {
    decision.verdict = Verdict::kUnknown;
    return decision;
  }
  if (found.ambiguous) {
    decision.verdict = Verdict::kAmbiguous;
    decision.machine = *found.matching.front();
    decision.matched = SharedElements(told, decision.machine->identity);
    decision.other_labels = LabelsBut(found, decision.machine->id);
    return decision;
  }
  decision.verdict = Verdict::kKnown;
  decision.machine = *found.machine;
  decision.matched = SharedElements(told, found.machine->identity);
  SplitLabels(found, *found.machine, -1, decision.other_labels,
              decision.sharing_labels);
  return decision;
}

}  // namespace tarn::registry
