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

bool IsMatching(const Identity& code, const KnownMachine& machine,
                Match match) {
  return Matches(code, machine.identity, match);
}

// The machines among `candidates` that `code` matches, and whether they are
// more than one machine: duplicates let through share one identity, and
// count as one.
struct Found {
  std::vector<const KnownMachine*> machines;
  bool ambiguous = false;
};

Found FindMatching(const Identity& code,
                   std::span<const KnownMachine> candidates, Match match) {
  Found found;
  for (const KnownMachine& machine : candidates) {
    if (!IsMatching(code, machine, match)) continue;
    if (!found.machines.empty() &&
        !SameIdentity(found.machines.front()->identity, machine.identity)) {
      found.ambiguous = true;
    }
    found.machines.push_back(&machine);
  }
  return found;
}

std::vector<std::string> LabelsBut(const Found& found, int64_t except) {
  std::vector<std::string> labels;
  for (const KnownMachine* machine : found.machines) {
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
    case Verdict::kUnopened:
      return "unopened";
    case Verdict::kKnown:
      return "known";
    case Verdict::kUnknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view EventName(Verdict verdict, Write write) {
  switch (write) {
    case Write::kNothing:
      return "";
    case Write::kNewMachine:
      return verdict == Verdict::kConflict ? "duplicate" : "new";
    case Write::kObserve:
      return "seen";
    case Write::kReplace:
      return "replaced";
  }
  return "";
}

Decision DecideEnroll(const Identity& code,
                      const std::optional<KnownMachine>& label_machine,
                      std::span<const KnownMachine> candidates,
                      const EnrollPolicy& policy) {
  Decision decision;
  if (code.empty()) {
    decision.verdict = Verdict::kNoIdentity;
    return decision;
  }
  Found found = FindMatching(code, candidates, policy.match);
  const int64_t own_id = label_machine ? label_machine->id : -1;
  if (found.ambiguous) {
    decision.verdict = Verdict::kAmbiguous;
    decision.other_labels = LabelsBut(found, own_id);
    const KnownMachine* other = found.machines.front()->id == own_id
                                    ? found.machines.back()
                                    : found.machines.front();
    decision.machine = *other;
    decision.matched = SharedElements(code, other->identity);
    return decision;
  }
  auto own = std::find_if(
      found.machines.begin(), found.machines.end(),
      [&](const KnownMachine* machine) { return machine->id == own_id; });
  if (own != found.machines.end()) {
    decision.verdict = Verdict::kSeen;
    decision.write = Write::kObserve;
    decision.machine = **own;
    decision.matched = SharedElements(code, (*own)->identity);
    return decision;
  }
  if (!found.machines.empty()) {
    // The machine stands under another label; letting it through under a
    // label that holds yet another machine also moves that label.
    decision.verdict = Verdict::kConflict;
    decision.machine = *found.machines.front();
    decision.matched = SharedElements(code, decision.machine->identity);
    decision.other_labels = LabelsBut(found, own_id);
    if (policy.allow_duplicate && (!label_machine || policy.replace)) {
      decision.write = label_machine ? Write::kReplace : Write::kNewMachine;
    }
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
                     std::span<const KnownMachine> candidates, Match match) {
  Decision decision;
  if (code.empty()) {
    decision.verdict = Verdict::kNoIdentity;
    return decision;
  }
  Found found = FindMatching(code, candidates, match);
  if (found.machines.empty()) {
    decision.verdict = Verdict::kUnknown;
    return decision;
  }
  decision.verdict = found.ambiguous ? Verdict::kAmbiguous : Verdict::kKnown;
  decision.machine = *found.machines.front();
  decision.matched = SharedElements(code, decision.machine->identity);
  decision.other_labels = LabelsBut(found, decision.machine->id);
  return decision;
}

std::optional<std::string> LabelProblem(std::string_view label) {
  constexpr size_t kMaxLabel = 200;
  if (label.empty()) return "the label is empty";
  if (label.size() > kMaxLabel) {
    return "the label is longer than " + std::to_string(kMaxLabel) + " bytes";
  }
  auto byte = [&](size_t i) { return static_cast<unsigned char>(label[i]); };
  for (size_t i = 0; i < label.size();) {
    unsigned char b = byte(i);
    if (b < 0x20 || b == 0x7f) {
      return "the label holds a control character at byte " +
             std::to_string(i + 1);
    }
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Well-formed UTF-8 only: no overlong forms, no surrogates, nothing
    // past U+10FFFF.
    size_t length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 ? 2 : 0;
    if (length == 0 || b > 0xf4 || i + length > label.size()) {
      return "the label is not UTF-8 at byte " + std::to_string(i + 1);
    }
    unsigned code_point = b & (0xff >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xc0) != 0x80) {
        return "the label is not UTF-8 at byte " + std::to_string(i + 1);
      }
      code_point = (code_point << 6) | (byte(i + k) & 0x3f);
    }
    const unsigned shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < shortest[length] || code_point > 0x10ffff ||
        (code_point >= 0xd800 && code_point <= 0xdfff)) {
      return "the label is not UTF-8 at byte " + std::to_string(i + 1);
    }
    if (code_point >= 0x80 && code_point < 0xa0) {
      return "the label holds a control character at byte " +
             std::to_string(i + 1);
    }
    i += length;
  }
  if (label.front() == ' ' || label.back() == ' ') {
    return "the label begins or ends with a space";
  }
  return std::nullopt;
}

}  // namespace tarn::registry
