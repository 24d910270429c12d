#ifndef TARN_TARN_REGISTRY_DECISION_H_
#define TARN_TARN_REGISTRY_DECISION_H_

// What the registry makes of an opened machine code: which of its elements
// tell the machine apart, whether it is a machine already known, and what is
// to be written. Pure functions over plain values; the store and the tool
// bring the values and carry out the outcome.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::registry {

// The four elements of an opened machine code.
struct Elements {
  std::string product_id;
  std::string hardware_address;
  std::string internal_address;
  std::string external_address;

  friend bool operator==(const Elements&, const Elements&) = default;
};

// The elements of a machine code that identify a machine; nullopt where the
// element does not. The addresses never do: DHCP and NAT change them.
struct Identity {
  std::optional<std::string> product_id;
  std::optional<std::string> hardware_address;

  bool empty() const { return !product_id && !hardware_address; }
  friend bool operator==(const Identity&, const Identity&) = default;
};

// A product identifier identifies unless it is empty, "error" (read without
// the rights to it) or a placeholder that many machines share.
bool IdentifiesProduct(std::string_view product_id);
// A hardware address identifies unless it is empty, all zero, multicast or
// locally administered (random, or assigned by software).
bool IdentifiesHardware(std::string_view hardware_address);
Identity IdentityOf(const Elements& elements);

// A set of elements, as bits.
enum Element : unsigned {
  kProductId = 1,
  kHardwareAddress = 2,
  kInternalAddress = 4,
  kExternalAddress = 8,
};
using ElementSet = unsigned;

// "product_id", "hardware_address", "internal_address", "external_address"
// for the elements in `set`, in that order.
std::vector<std::string_view> ElementNames(ElementSet set);
// The inverse; nullopt for an unknown name.
std::optional<ElementSet> ElementFromName(std::string_view name);

// Product identifiers and hardware addresses are compared ignoring ASCII
// case: UUIDs and hex digits are case-insensitive, and firmware and tools
// differ in the case they write. They are kept and shown as received.
bool SameElement(std::string_view a, std::string_view b);
// Both identities have the same elements, in any case.
bool SameIdentity(const Identity& a, const Identity& b);

// The identifying elements present and equal on both sides.
ElementSet SharedElements(const Identity& a, const Identity& b);
// The elements that differ; a product identifier or hardware address only
// in case does not.
ElementSet ChangedElements(const Elements& before, const Elements& after);

enum class Match {
  kAny,  // one identifying element equal is enough
  kAll,  // every identifying element present on both sides is equal
};

// Whether a code of identity `code` is the machine of identity `machine`.
// Nothing matches when the two share no identifying element.
bool Matches(const Identity& code, const Identity& machine, Match match);

// The identity a machine has after a code of it is seen: the code's
// elements where it has them, the machine's where it has not.
Identity MergeIdentity(const Identity& machine, const Identity& code);

// One enrolled machine: the label it stands under and the identifying
// elements it is known by.
struct MachineRow {
  int64_t id = 0;
  std::string label;
  Identity identity;
  std::string enrolled_at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"

  friend bool operator==(const MachineRow&, const MachineRow&) = default;
};

enum class Verdict {
  kNew,         // enroll: an unknown machine under a free label
  kSeen,        // enroll: the label's own machine
  kConflict,    // enroll: the machine is enrolled under another label
  kLabelTaken,  // enroll: the label holds a different machine
  kAmbiguous,   // the code matches two different machines: a clone
  kNoIdentity,  // no element of the code identifies a machine
  kKnown,       // check: a known machine
  kUnknown,     // check: no known machine
};

// "new", "seen", "conflict", "label-taken", "ambiguous", "no-identity",
// "known", "unknown".
std::string_view VerdictName(Verdict verdict);

// What an enrolment writes.
enum class Write {
  kNothing,
  kNewMachine,  // a machine under the label, and its first observation
  kObserve,     // an observation of the label's machine; its identity merged
  kReplace,     // the label's machine takes the code's identity (a swap)
};

// What is recorded with an observation, for its history: every event there
// is. "duplicate" is a conflict let through.
inline constexpr std::string_view kEventNames[] = {"new", "seen", "duplicate",
                                                   "replaced"};
// The event of an enrolment that writes; empty for one that writes nothing.
std::string_view EventName(Verdict verdict, Write write);

struct EnrollPolicy {
  Match match = Match::kAny;
  bool replace = false;          // a label may move to another machine
  bool allow_duplicate = false;  // a machine may stand under two labels
};

struct Decision {
  Verdict verdict = Verdict::kUnknown;
  Write write = Write::kNothing;
  // The identifying elements that matched the machine named below (for a
  // fleet's new machine, what it shares with it).
  ElementSet matched = 0;
  // The known machine the code was found to be (seen, known), or the other
  // one it collides with (conflict, ambiguous).
  std::optional<MachineRow> machine;
  // For known and conflict: the other labels of that machine (duplicates
  // let through, which share its identity), a conflict's machine first; for
  // ambiguous: every other label whose machine matched.
  std::vector<std::string> other_labels;
  // For known, seen and conflict: the labels of other machines that share
  // an identifying element with the code without being the machine (a
  // clone's other half); not those that share only what a fleet shares.
  std::vector<std::string> sharing_labels;
};

// `candidates`: every known machine that shares an identifying element with
// `code`, in the order they were enrolled (the label's own machine among
// them or not). `label_machine`: the machine the label holds, if any.
//
// An element of the code that machines of two different identities among
// the candidates hold identifies none of them (a fleet that ships one
// UUID, cloned virtual machines): the decision goes on the code's other
// elements, and a code with none left has no identity. A code that then
// matches no machine, though it shares that element with them, is one more
// machine of the fleet: a conflict with the first of them that is not the
// label's own, matched on what it shares; it names no sharing labels.
//
// When the code matches several machines, the machine it is is the one that
// matches it on every identifying element the code carries (the label's own
// first, then the earliest); duplicates let through share one identity and
// count as one machine. Only a code that no single machine matches so, and
// that matches machines of different identities, is ambiguous.
Decision DecideEnroll(const Identity& code,
                      const std::optional<MachineRow>& label_machine,
                      std::span<const MachineRow> candidates,
                      const EnrollPolicy& policy);

// The same question without a label and without writing: known, unknown,
// ambiguous or no-identity.
Decision DecideCheck(const Identity& code,
                     std::span<const MachineRow> candidates, Match match);

// A label is 1 to 200 bytes of UTF-8 with no control character (none below
// 0x20, no DEL, no C1 control), no format character (Unicode category Cf:
// bidirectional controls, zero-width characters, the byte order mark...),
// no line or paragraph separator, no white space at either end (Unicode's
// White_Space) and no "#" at the start (a comment on standard input). The
// error says what is wrong, and where.
std::optional<std::string> LabelProblem(std::string_view label);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_DECISION_H_
