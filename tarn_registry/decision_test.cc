/*
 * Checks the registry's decision without a store, on small fleets held in memory. First come the
 * building blocks: which raw elements identify a machine, when two identities match, how they
 * merge and what counts as a change. Then each enrolment or check case collects the machines that
 * share an element with a code, as a store would hand them over, passes them to DecideEnroll or
 * DecideCheck and compares the fields of the returned Decision with a row of a table. The last
 * tests cover which labels are accepted and what is said of a refused one. The fleets are
 * constant, so no row depends on an earlier one.
 */
#include "tarn_registry/decision.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarn::registry {
namespace {

// The identifiers differ in their last digit alone, and so do the addresses below, so a comparison
// that stops early would confuse them. No machine of Fleet() holds kP9 or kM9; in the later tests
// the machine "other" holds both.
constexpr char kP1[] = "4c4c4544-0042-3510-8053-b7c04f4e3231";
constexpr char kP2[] = "4c4c4544-0042-3510-8053-b7c04f4e3232";
constexpr char kP3[] = "4c4c4544-0042-3510-8053-b7c04f4e3233";
constexpr char kP9[] = "4c4c4544-0042-3510-8053-b7c04f4e3239";
// kP1 and kM1 as tools that write capitals give them.
constexpr char kP1Caps[] = "4C4C4544-0042-3510-8053-B7C04F4E3231";
// The address needs letters among its digits: of digits alone, its capitals would equal kM1 and
// the cases on letter case would show nothing.
constexpr char kM1Caps[] = "00:1A:2B:3C:4D:01";
constexpr char kM1[] = "00:1a:2b:3c:4d:01";
constexpr char kM2[] = "00:1a:2b:3c:4d:02";
constexpr char kM3[] = "00:1a:2b:3c:4d:03";
constexpr char kM4[] = "00:1a:2b:3c:4d:04";
constexpr char kM9[] = "00:1a:2b:3c:4d:09";

// An element passed as {} is absent (nullopt), which is not the same as an empty string: that
// would be an element that is there.
Identity Id(std::optional<std::string> product,
            std::optional<std::string> hardware) {
  return Identity{std::move(product), std::move(hardware)};
}

// The decision reads no enrolment time.
MachineRow Machine(int64_t id, std::string label, Identity identity) {
  return MachineRow{id, std::move(label), std::move(identity), ""};
}

// Each row gives the two raw strings a machine reports and the identity that should be left of
// them. Most rows keep one side good, so that dropping a bad element is seen not to take the other
// with it.
TEST(IdentityTest, OnlyElementsThatTellMachinesApartIdentify) {
  struct Case {
    std::string product;
    std::string hardware;
    Identity identity;
  };
  // The lowest bit of an address's first byte marks multicast and the next one a locally
  // administered address. 0x01 and 0x33 have the first, 0x02 and 0x52 (0101 0010) have the second,
  // so these four drop out; 0x08 (0000 1000) has neither and stays. An address of all zeros is
  // dropped, but one that ends in 01 is kept.
  const std::vector<Case> cases = {
      {kP1, kM1, Id(kP1, kM1)},
      {"", "", Id({}, {})},
      {"error", kM1, Id({}, kM1)},
      // Placeholders of the opening library, in either letter case.
      {"00000000-0000-0000-0000-000000000000", kM1, Id({}, kM1)},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", kM1, Id({}, kM1)},
      {"03000200-0400-0500-0006-000700080009", kM1, Id({}, kM1)},
      {"4C4C4544-0000-2010-8020-80C04F202020", kM1, Id({}, kM1)},
      // An identifier that is no UUID still tells a machine apart.
      {"i-0abc123", kM1, Id("i-0abc123", kM1)},
      {kP1, "00:00:00:00:00:00", Id(kP1, {})},
      {kP1, "01:00:5e:00:00:fb", Id(kP1, {})},  // multicast
      {kP1, "33:33:00:00:00:01", Id(kP1, {})},  // multicast
      {kP1, "02:aa:bb:cc:dd:01", Id(kP1, {})},  // local
      {kP1, "52:54:00:12:34:56", Id(kP1, {})},  // QEMU's, local
      {kP1, "08:00:27:12:34:56", Id(kP1, "08:00:27:12:34:56")},
      {kP1, "00:00:00:00:00:01", Id(kP1, "00:00:00:00:00:01")},
      {kP1, "00:11:22:33", Id(kP1, "00:11:22:33")},  // not six bytes
  };
  for (const Case& c : cases) {
    // The internal and external address are the same in every row and appear in no expected
    // identity: an address that changes with the network must not decide which machine this is.
    Elements elements{c.product, c.hardware, "10.0.0.2", "203.0.113.7"};
    EXPECT_EQ(IdentityOf(elements), c.identity)
        << c.product << " / " << c.hardware;
  }
}

// An element counts only where both sides have it. Under kAny one equal element is enough; under
// kAll no element that both have may differ, and at least one must be equal, so two identities
// with nothing in common, or two empty ones, match under neither.
TEST(IdentityTest, MatchingUnderEachPolicy) {
  struct Case {
    Identity code;
    Identity machine;
    bool any;
    bool all;
  };
  // The last two rows mark where folding of case ends. The bytes 0xe9 and 0xc9 differ by 0x20,
  // just as "i" and "I" do, so folding by that bit alone, or by a Latin-1 locale, would wrongly
  // equate them. With the same byte on both sides, "i-" and "I-" still match.
  const std::vector<Case> cases = {
      {Id(kP1, kM1), Id(kP1, kM1), true, true},
      {Id(kP1, kM9), Id(kP1, kM1), true, false},  // hardware swap
      {Id(kP9, kM1), Id(kP1, kM1), true, false},  // board swap, NIC kept
      {Id(kP9, kM9), Id(kP1, kM1), false, false},
      {Id(kP1, {}), Id(kP1, kM1), true, true},  // only one side has it
      {Id({}, kM1), Id(kP1, kM1), true, true},
      {Id(kP1, {}), Id({}, kM1), false, false},  // nothing in common
      {Id({}, {}), Id(kP1, kM1), false, false},
      {Id({}, {}), Id({}, {}), false, false},
      // Letter case is no difference, in either element or both.
      {Id(kP1Caps, kM1Caps), Id(kP1, kM1), true, true},
      {Id(kP1, kM1Caps), Id(kP1Caps, kM1), true, true},
      {Id(kP1Caps, kM9), Id(kP1, kM1), true, false},
      {Id({}, kM1Caps), Id(kP9, kM1), true, true},
      // ASCII case only: Latin-1's e-acute and E-acute differ.
      {Id("i-\xe9", {}), Id("I-\xc9", {}), false, false},
      {Id("i-\xe9", {}), Id("I-\xe9", {}), true, true},
  };
  for (const Case& c : cases) {
    // An absent element prints as "-", so the message of a failed row tells it apart from an empty
    // one.
    EXPECT_EQ(Matches(c.code, c.machine, Match::kAny), c.any)
        << c.code.product_id.value_or("-") << " "
        << c.code.hardware_address.value_or("-");
    EXPECT_EQ(Matches(c.code, c.machine, Match::kAll), c.all)
        << c.code.product_id.value_or("-") << " "
        << c.code.hardware_address.value_or("-");
  }
}

// The order of the arguments matters: the first is the identity held so far, the second the
// code's. An element of the code wins and one it lacks is kept, so a run that could not read the
// product identifier does not erase it: kP1, kM1 merged with a code of kM9 alone gives kP1, kM9.
TEST(IdentityTest, MergeKeepsWhatTheCodeLacks) {
  EXPECT_EQ(MergeIdentity(Id(kP1, kM1), Id({}, kM9)), Id(kP1, kM9));
  EXPECT_EQ(MergeIdentity(Id(kP1, {}), Id({}, kM9)), Id(kP1, kM9));
  EXPECT_EQ(MergeIdentity(Id(kP1, kM1), Id(kP2, {})), Id(kP2, kM1));
}

// Unlike an identity, this comparison covers all four elements, so a host that merely moved to
// another network shows a change although it is the same machine.
TEST(IdentityTest, ChangedElementsOfAReaddressedHost) {
  Elements before{kP1, kM1, "10.0.0.2", "203.0.113.7"};
  Elements after = before;
  EXPECT_EQ(ChangedElements(before, after), 0u);
  after.internal_address = "10.0.0.9";
  // This value differs from the earlier one with or without its newline, so the expectation does
  // not hang on how the newline is treated.
  after.external_address = "198.51.100.4\n";
  // The vectors are compared in order, so the names must come internal first, then external. The
  // parentheses around the expected vector are needed: without them the preprocessor would split
  // the macro's arguments at the comma inside the braces.
  EXPECT_EQ(
      ElementNames(ChangedElements(before, after)),
      (std::vector<std::string_view>{"internal_address", "external_address"}));
  // `after` still carries both changed network addresses, hence three bits in the expected set and
  // not one.
  after.hardware_address = kM9;
  EXPECT_EQ(ChangedElements(before, after),
            kHardwareAddress | kInternalAddress | kExternalAddress);
  // The same identifiers in capitals are no change.
  after = before;
  // This relies on the reset just above. Without it the three changes made so far would still
  // show, and the result could not be 0.
  after.product_id = kP1Caps;
  after.hardware_address = kM1Caps;
  EXPECT_EQ(ChangedElements(before, after), 0u);
}

// The known machines of every enrolment case below.
const std::vector<MachineRow>& Fleet() {
  // Built at the first call and constant from then on, so the rows of a table cannot disturb each
  // other. The ids ascend, and the expected label lists rely on that order: "alpha" comes before
  // "alpha-copy". Changing a machine here changes the expected results of both DecideEnrollTest
  // and DecideCheckTest.
  static const std::vector<MachineRow> fleet = {
      Machine(1, "alpha", Id(kP1, kM1)),
      Machine(2, "beta", Id(kP2, kM2)),
      Machine(3, "gamma",
              Id(kP3, {})),  // its hardware address identifies nothing
      Machine(4, "delta", Id({}, kM4)),  // ran without the rights to the UUID
      // A duplicate let through, from a tool that writes capitals.
      Machine(5, "alpha-copy", Id(kP1Caps, kM1Caps)),
  };
  return fleet;
}

// What the store gives the decision: the label's machine, and every machine
// sharing an identifying element with the code.
std::optional<MachineRow> LabelMachine(std::string_view label) {
  // Labels are compared exactly, letter case included, and are unique in the fleet, so the first
  // hit is the only one.
  for (const MachineRow& m : Fleet()) {
    if (m.label == label) return m;
  }
  // No machine means that the label is free, as "new" is in the enrolment cases.
  return std::nullopt;
}

// One element in common is enough, whatever the match policy: the decision applies the policy
// itself. For kP2 with kM4 this finds beta by its identifier and delta by its address. A code
// without elements shares nothing and gets an empty list. Every holder is returned, where a store
// may stop at the first one of a second identity.
std::vector<MachineRow> Sharing(const Identity& code) {
  std::vector<MachineRow> sharing;
  for (const MachineRow& m : Fleet()) {
    // SharedElements has to ignore letter case here, or a code of kP1 and kM1 would miss
    // alpha-copy, which holds both in capitals.
    if (SharedElements(code, m.identity) != 0) sharing.push_back(m);
  }
  return sharing;
}

// The policies of the enrolment cases: --match any or all, alone or with
// --replace, --allow-duplicate or both.
constexpr EnrollPolicy kAny{Match::kAny, false, false};
constexpr EnrollPolicy kAll{Match::kAll, false, false};
// The two flags are replace, then allow-duplicate. Both are plain bools, so swapping them would
// still compile and would turn one policy into the other.
constexpr EnrollPolicy kAnyReplace{Match::kAny, true, false};
constexpr EnrollPolicy kAllReplace{Match::kAll, true, false};
constexpr EnrollPolicy kAnyAllow{Match::kAny, false, true};
constexpr EnrollPolicy kAllAllow{Match::kAll, false, true};
constexpr EnrollPolicy kAnyBoth{Match::kAny, true, true};
constexpr EnrollPolicy kAllBoth{Match::kAll, true, true};

// What a code matched on.
constexpr ElementSet kUuid = kProductId;
constexpr ElementSet kMac = kHardwareAddress;
constexpr ElementSet kUuidMac = kProductId | kHardwareAddress;

// The flags change what is written, not the verdict. A conflict is written only with
// allow-duplicate, and under a taken label it needs replace as well: beta's code under "gamma"
// writes nothing with kAnyAllow but replaces with kAnyBoth. Ambiguous codes and codes without
// identity write nothing even with both flags.
TEST(DecideEnrollTest, EveryVerdictUnderBothPolicies) {
  using enum Verdict;
  using enum Write;
  // Under kAll a code of kP1 and kM9 matches nobody, since alpha has the same identifier but
  // another address. That leaves a label held by a different machine, so the verdict is
  // kLabelTaken with nothing matched. Under kAny the same code is alpha, seen again.
  struct Case {
    const char* what;
    Identity code;
    std::string label;
    EnrollPolicy policy;
    Verdict verdict;
    Write write;
    // The elements shared with the machine the verdict is about. For the clone under "beta" that
    // is delta, not beta, so the set holds the address and not the identifier.
    ElementSet matched;
    // Machines other than the label's own that the code was found to be, in id order. Alpha and
    // alpha-copy are listed together under kConflict, not kAmbiguous, because their identities are
    // equal but for letter case.
    std::vector<std::string> other_labels;
  };
  // clang-format off
  const std::vector<Case> cases = {
      // what                                         code          label    policy       verdict      write        matched   other labels
      {"unknown machine, free label",                 Id(kP9, kM9), "new",   kAny,        kNew,        kNewMachine, 0,        {}},
      {"the same, under all",                         Id(kP9, kM9), "new",   kAll,        kNew,        kNewMachine, 0,        {}},
      {"its own machine again",                       Id(kP1, kM1), "alpha", kAny,        kSeen,       kObserve,    kUuidMac, {}},
      {"its own machine, under all",                  Id(kP1, kM1), "alpha", kAll,        kSeen,       kObserve,    kUuidMac, {}},
      {"network card swapped, any",                   Id(kP1, kM9), "alpha", kAny,        kSeen,       kObserve,    kUuid,    {}},
      {"network card swapped, all",                   Id(kP1, kM9), "alpha", kAll,        kLabelTaken, kNothing,    0,        {}},
      {"network card swapped, all, replace",          Id(kP1, kM9), "alpha", kAllReplace, kLabelTaken, kReplace,    0,        {}},
      {"whole machine swapped",                       Id(kP9, kM9), "alpha", kAny,        kLabelTaken, kNothing,    0,        {}},
      {"whole machine swapped, replace",              Id(kP9, kM9), "alpha", kAnyReplace, kLabelTaken, kReplace,    0,        {}},
      {"without its UUID this time",                  Id({}, kM1),  "alpha", kAll,        kSeen,       kObserve,    kMac,     {}},
      {"enrolled under another label",                Id(kP2, kM2), "new",   kAny,        kConflict,   kNothing,    kUuidMac, {"beta"}},
      {"the same, let through",                       Id(kP2, kM2), "new",   kAllAllow,   kConflict,   kNewMachine, kUuidMac, {"beta"}},
      {"duplicates let through count as one machine", Id(kP1, kM1), "new",   kAny,        kConflict,   kNothing,    kUuidMac, {"alpha", "alpha-copy"}},
      {"another label's machine under a taken label", Id(kP2, kM2), "gamma", kAnyAllow,   kConflict,   kNothing,    kUuidMac, {"beta"}},
      {"the same, let through and replaced",          Id(kP2, kM2), "gamma", kAnyBoth,    kConflict,   kReplace,    kUuidMac, {"beta"}},
      {"clone: one's UUID, another's address",        Id(kP2, kM4), "new",   kAnyBoth,    kAmbiguous,  kNothing,    kUuid,    {"beta", "delta"}},
      {"clone under the label of one of them",        Id(kP2, kM4), "beta",  kAnyBoth,    kAmbiguous,  kNothing,    kMac,     {"delta"}},
      {"clone, under all",                            Id(kP3, kM4), "new",   kAllAllow,   kAmbiguous,  kNothing,    kUuid,    {"gamma", "delta"}},
      {"clone of two complete machines, under all",   Id(kP1, kM2), "alpha", kAll,        kLabelTaken, kNothing,    0,        {}},
      {"no identifying element",                      Id({}, {}),   "alpha", kAnyBoth,    kNoIdentity, kNothing,    0,        {}},
      {"no identifying element, under all",           Id({}, {}),   "new",   kAllBoth,    kNoIdentity, kNothing,    0,        {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Collected by shared element alone, so under kAll the list can hold machines that the
    // decision must still reject. For kP1 with kM2 it holds alpha, beta and alpha-copy, and none
    // of them matches.
    const std::vector<MachineRow> sharing = Sharing(c.code);
    Decision d = DecideEnroll(c.code, LabelMachine(c.label), sharing, c.policy);
    // Compared by name, so that a failure prints the verdicts as words.
    EXPECT_EQ(VerdictName(d.verdict), VerdictName(c.verdict)) << c.what;
    EXPECT_EQ(d.write, c.write) << c.what;
    EXPECT_EQ(d.other_labels, c.other_labels) << c.what;
    EXPECT_EQ(d.matched, c.matched) << c.what;
  }
}

// A check has no label to hold the code against, so it asks only which machine this is. Duplicates
// of the machine found go into other_labels and leave the verdict at kKnown.
TEST(DecideCheckTest, KnownUnknownAmbiguous) {
  using enum Verdict;
  struct Case {
    Identity code;
    Match match;
    Verdict verdict;
    std::string label;
    std::vector<std::string> other_labels;
  };
  // In the ambiguous row kM1 finds alpha and alpha-copy and kP2 finds beta. The one with the
  // lowest id, alpha, is named, and the others follow by id, which puts beta between the two
  // duplicates.
  const std::vector<Case> cases = {
      {Id(kP2, kM2), Match::kAny, kKnown, "beta", {}},
      {Id(kP1Caps, kM1), Match::kAll, kKnown, "alpha", {"alpha-copy"}},
      {Id(kP2, kM9), Match::kAny, kKnown, "beta", {}},
      {Id(kP2, kM9), Match::kAll, kUnknown, "", {}},
      {Id(kP1, kM1), Match::kAll, kKnown, "alpha", {"alpha-copy"}},
      {Id(kP9, kM9), Match::kAny, kUnknown, "", {}},
      {Id(kP2, kM1), Match::kAny, kAmbiguous, "alpha", {"beta", "alpha-copy"}},
      {Id({}, {}), Match::kAny, kNoIdentity, "", {}},
  };
  for (const Case& c : cases) {
    const std::vector<MachineRow> sharing = Sharing(c.code);
    Decision d = DecideCheck(c.code, sharing, c.match);
    SCOPED_TRACE(c.code.product_id.value_or("-") + " " +
                 c.code.hardware_address.value_or("-"));
    EXPECT_EQ(VerdictName(d.verdict), VerdictName(c.verdict));
    // An empty string stands for no machine; it cannot be mistaken for one, as no machine of the
    // fleet has an empty label.
    EXPECT_EQ(d.machine ? d.machine->label : "", c.label);
    EXPECT_EQ(d.other_labels, c.other_labels);
    // Holds for every verdict: a check must not change the store.
    EXPECT_EQ(d.write, Write::kNothing);
  }
}

// A clone let through with --allow-duplicate: one product identifier, two
// hardware addresses. From then on the identifier tells neither apart: each
// is the machine its hardware address is, and a code that has nothing else
// of theirs is neither.
TEST(DecideTest, AClonePairIsToldApartByItsHardwareAddresses) {
  // What disqualifies an element is that two different identities hold it, not that two machines
  // do. kP1 is held by vm-a and vm-b, whose addresses differ, so it stops identifying. kM2 is held
  // by vm-b and vm-b-copy, which are the same identity, so it still does.
  const std::vector<MachineRow> clones = {
      Machine(1, "vm-a", Id(kP1, kM1)),
      Machine(2, "vm-b", Id(kP1, kM2)),
      Machine(3, "vm-b-copy", Id(kP1, kM2)),  // vm-b's duplicate
      Machine(4, "other", Id(kP9, kM9)),
  };
  // The same filter as Sharing(), over this fleet. It still returns the holders of kP1, all three
  // of them: the decision has to see them to notice that the identifier is shared.
  auto sharing = [&](const Identity& code) {
    std::vector<MachineRow> found;
    for (const MachineRow& m : clones) {
      if (SharedElements(code, m.identity) != 0) found.push_back(m);
    }
    return found;
  };
  auto label_machine = [&](std::string_view label) {
    std::optional<MachineRow> found;
    for (const MachineRow& m : clones) {
      if (m.label == label) found = m;
    }
    return found;
  };
  using enum Verdict;
  // With the shared identifier set aside, vm-a's code matches vm-a by address alone, although
  // under kAny kP1 would otherwise match vm-b too. A code of kP1 with the unknown kM4 has nothing
  // left that identifies: a check says kUnknown, but enrolling it as vm-a is a conflict that names
  // vm-b, the first holder of kP1 under another label.
  struct Case {
    const char* what;
    Identity code;
    std::string label;  // empty: check
    Verdict verdict;
    std::string machine;  // the machine it was found to be
    std::vector<std::string> other_labels;
    // Duplicates of the label's own machine when it is seen again. A check has no such machine and
    // reports the same duplicates in other_labels, as the two rows for vm-b's code show.
    std::vector<std::string> sharing_labels;
  };
  // clang-format off
  const std::vector<Case> cases = {
      // what                                      code          label   verdict      found   other labels           sharing labels
      {"vm-a's own code",                          Id(kP1, kM1), "vm-a", kSeen,       "vm-a", {},                    {}},
      {"vm-b's own code",                          Id(kP1, kM2), "vm-b", kSeen,       "vm-b", {},                    {"vm-b-copy"}},
      {"vm-a's code under a new label",            Id(kP1, kM1), "new",  kConflict,   "vm-a", {"vm-a"},              {}},
      {"vm-a's code under vm-b's label",           Id(kP1, kM1), "vm-b", kConflict,   "vm-a", {"vm-a"},              {}},
      {"vm-b's code under a new label",            Id(kP1, kM2), "new",  kConflict,   "vm-b", {"vm-b", "vm-b-copy"}, {}},
      {"check of vm-a's code",                     Id(kP1, kM1), "",     kKnown,      "vm-a", {},                    {}},
      {"check of vm-b's code",                     Id(kP1, kM2), "",     kKnown,      "vm-b", {"vm-b-copy"},         {}},
      {"vm-a's address alone",                     Id({}, kM1),  "",     kKnown,      "vm-a", {},                    {}},
      // The identifier they share tells neither apart.
      {"a new network card",                       Id(kP1, kM4), "vm-a", kConflict,   "vm-b", {"vm-b"},              {}},
      {"a new network card, checked",              Id(kP1, kM4), "",     kUnknown,    "",     {},                    {}},
      {"the product identifier alone",             Id(kP1, {}),  "",     kNoIdentity, "",     {},                    {}},
      {"the product identifier alone, under vm-a", Id(kP1, {}),  "vm-a", kNoIdentity, "",     {},                    {}},
      {"one's address, another's identifier",      Id(kP9, kM1), "",     kAmbiguous,  "vm-a", {"other"},             {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<MachineRow> found = sharing(c.code);
    // An empty label can stand for a check because it is never a valid label (LabelTest below).
    // The policy has neither flag set.
    Decision d = c.label.empty()
                     ? DecideCheck(c.code, found, Match::kAny)
                     : DecideEnroll(c.code, label_machine(c.label), found,
                                    EnrollPolicy{Match::kAny, false, false});
    // What is written and which elements matched are not compared here; the table of the next test
    // has columns for both.
    EXPECT_EQ(VerdictName(d.verdict), VerdictName(c.verdict));
    EXPECT_EQ(d.machine ? d.machine->label : "", c.machine);
    EXPECT_EQ(d.other_labels, c.other_labels);
    EXPECT_EQ(d.sharing_labels, c.sharing_labels);
  }
}

// A fleet that shares one product identifier (boards that ship one UUID,
// cloned virtual machines), each with a hardware address of its own: the
// identifier identifies none of them once two of them hold it. `known`
// machines of the list are enrolled, in order.
TEST(DecideTest, AnElementAFleetSharesIdentifiesNone) {
  // The order matters twice: a case enrols the first so many of these, and the expected machine is
  // often the first holder by id. The duplicate's identifier is in capitals, so it must be folded
  // before the two board-2 rows count as one identity.
  const std::vector<MachineRow> known = {
      Machine(1, "board-1", Id(kP1, kM1)),
      Machine(2, "board-2", Id(kP1, kM2)),
      Machine(3, "board-2-copy", Id(kP1Caps, kM2)),  // board-2's duplicate
      Machine(4, "other", Id(kP9, kM9)),
      Machine(5, "nic-only", Id({}, kM4)),
  };
  using enum Verdict;
  using enum Write;
  struct Case {
    const char* what;
    // With 1, board-1 is the sole holder of kP1, which still identifies it, so a second board
    // conflicts with it. With 5, board-1 and board-2 hold kP1 with different addresses, and it
    // identifies neither.
    size_t enrolled;  // the first so many of `known`
    Identity code;
    std::string label;  // empty: check
    EnrollPolicy policy;
    Verdict verdict;
    Write write;
    std::string machine;  // the machine named
    // Board-1's own code shares both elements with it, yet only the address is listed, since kP1
    // no longer counts. In the same way kP1 with kM9 is "other" even under kAll: its different
    // identifier is ignored, not held against it. A new board's conflict does list the identifier,
    // as that is all it shares.
    ElementSet matched;
    std::vector<std::string> other_labels;
    std::vector<std::string> sharing_labels;
  };
  // clang-format off
  const std::vector<Case> cases = {
      // what                                     known code          label      policy     verdict      write        named      matched other labels      sharing
      {"the second board, one holds it",          1,    Id(kP1, kM2), "board-2", kAnyAllow, kConflict,   kNewMachine, "board-1", kUuid,  {"board-1"},      {}},
      {"a third board",                           5,    Id(kP1, kM3), "board-3", kAny,      kConflict,   kNothing,    "board-1", kUuid,  {"board-1"},      {}},
      {"a third board, let through",              5,    Id(kP1, kM3), "board-3", kAnyAllow, kConflict,   kNewMachine, "board-1", kUuid,  {"board-1"},      {}},
      {"a third board, let through, under all",   5,    Id(kP1, kM3), "board-3", kAllAllow, kConflict,   kNewMachine, "board-1", kUuid,  {"board-1"},      {}},
      {"a third board under a taken label",       5,    Id(kP1, kM3), "other",   kAnyAllow, kConflict,   kNothing,    "board-1", kUuid,  {"board-1"},      {}},
      {"the same, replaced",                      5,    Id(kP1, kM3), "other",   kAnyBoth,  kConflict,   kReplace,    "board-1", kUuid,  {"board-1"},      {}},
      {"a third board under board-1's label",     5,    Id(kP1, kM3), "board-1", kAnyBoth,  kConflict,   kReplace,    "board-2", kUuid,  {"board-2"},      {}},
      {"board-1 again",                           5,    Id(kP1, kM1), "board-1", kAny,      kSeen,       kObserve,    "board-1", kMac,   {},               {}},
      {"board-2 again, beside its duplicate",     5,    Id(kP1, kM2), "board-2", kAll,      kSeen,       kObserve,    "board-2", kMac,   {},               {"board-2-copy"}},
      {"board-1 under a new label",               5,    Id(kP1, kM1), "board-9", kAnyAllow, kConflict,   kNewMachine, "board-1", kMac,   {"board-1"},      {}},
      {"board-1 checked",                         5,    Id(kP1, kM1), "",        kAll,      kKnown,      kNothing,    "board-1", kMac,   {},               {}},
      {"board-2 checked, in capitals",            5,    Id(kP1Caps, kM2), "",    kAny,      kKnown,      kNothing,    "board-2", kMac,   {"board-2-copy"}, {}},
      {"a third board checked",                   5,    Id(kP1, kM3), "",        kAny,      kUnknown,    kNothing,    "",        0,      {},               {}},
      {"the identifier alone",                    5,    Id(kP1, {}),  "",        kAny,      kNoIdentity, kNothing,    "",        0,      {},               {}},
      {"the identifier alone, under board-1",     5,    Id(kP1, {}),  "board-1", kAnyBoth,  kNoIdentity, kNothing,    "",        0,      {},               {}},
      {"the identifier, another's address",       5,    Id(kP1, kM9), "",        kAll,      kKnown,      kNothing,    "other",   kMac,   {},               {}},
      // A clone outside the fleet is still one.
      {"one's identifier, another's address",     5,    Id(kP9, kM4), "",        kAny,      kAmbiguous,  kNothing,    "other",   kUuid,  {"nic-only"},     {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The count is not checked against the list, so a row must not ask for more machines than
    // `known` has, or the span would reach past its end.
    const std::span<const MachineRow> enrolled(known.data(), c.enrolled);
    std::vector<MachineRow> sharing;
    std::optional<MachineRow> label_machine;
    // One pass gathers both inputs from the enrolled part alone, so a machine beyond the count is
    // found neither by element nor by label. The empty label of a check equals none of these
    // labels.
    for (const MachineRow& m : enrolled) {
      if (SharedElements(c.code, m.identity) != 0) sharing.push_back(m);
      if (m.label == c.label) label_machine = m;
    }
    // A check takes just the match rule from the policy; the replace and allow-duplicate flags
    // have no bearing on it.
    Decision d = c.label.empty()
                     ? DecideCheck(c.code, sharing, c.policy.match)
                     : DecideEnroll(c.code, label_machine, sharing, c.policy);
    EXPECT_EQ(VerdictName(d.verdict), VerdictName(c.verdict));
    EXPECT_EQ(d.write, c.write);
    EXPECT_EQ(d.machine ? d.machine->label : "", c.machine);
    EXPECT_EQ(d.matched, c.matched);
    EXPECT_EQ(d.other_labels, c.other_labels);
    EXPECT_EQ(d.sharing_labels, c.sharing_labels);
  }
}

// The limit counts bytes, not characters: the three Chinese characters take nine of the 200. The
// rows of 200 and 201 letters fix the limit from both sides.
TEST(LabelTest, PrintableUtf8OfAtMost200Bytes) {
  struct Case {
    std::string label;
    bool good;
  };
  // The broken rows fail in different ways: 0xc0 0xaf would be "/" spelled in two bytes instead of
  // one, 0xed 0xa0 0x80 would be the surrogate U+D800, and 0xe6 announces three bytes of which two
  // are there.
  const std::vector<Case> cases = {
      {"web-01.example.net", true},
      {"Kasse 3 (Filiale Süd)", true},
      {"服务器", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"del\x7f", false},
      {"c1 \xc2\x85", false},  // U+0085, a C1 control
      {"latin1 \xe9", false},  // not UTF-8
      {"overlong \xc0\xaf", false},
      {"surrogate \xed\xa0\x80", false},
      {"cut \xe6\x9c", false},
      {" padded", false},
      {"padded ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!LabelProblem(c.label).has_value(), c.good) << c.label;
  }
}

// `c` in UTF-8.
std::string Utf8(char32_t c) {
  // Expects a code point that UTF-8 can hold. Nothing is checked, so a surrogate would come out as
  // three bytes that are not valid UTF-8.
  std::string out;
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
  } else if (c < 0x10000) {
    // For example U+202E: 0x202e >> 12 is 2, giving 0xe2; the middle six bits are 0, giving 0x80;
    // the final byte below is 0x80 | 0x2e = 0xae.
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
  }
  // The low six bits end each sequence of two bytes or more, so the branches above leave this byte
  // out. A single ASCII byte has returned already and must not get it.
  return out + static_cast<char>(0x80 | (c & 0x3f));
}

// Labels that would look like another one, or like nothing. The code points
// are those of Unicode 15.0: general category Cf (format) from
// DerivedGeneralCategory.txt, Bidi_Control and White_Space from
// PropList.txt; each range by its ends, and its neighbours outside.
TEST(LabelTest, LookAlikesAreRefusedWithWhatAndWhere) {
  struct Case {
    std::string label;
    std::string problem;  // a part of the reason; empty: accepted
  };
  // Both prefixes stop before the code point, which each row adds along with the position, so a
  // row checks kind, character and place together.
  const std::string bidi = "a bidirectional control (";
  const std::string format = "an invisible format character (";
  // Two ASCII bytes go before the character, so it starts at byte 3, counted from 1. The letter
  // after it keeps it off the end, where white space would be refused for another reason.
  auto inside = [](char32_t c) { return "ab" + Utf8(c) + "c"; };
  // Positions count bytes: U+3000 after three Chinese characters of three bytes each is at byte
  // 10. The accepted rows guard against ranges drawn too wide: U+2065 passes although U+2064 and
  // U+2066 on either side of it are refused. U+0085 at the end must be reported as a control
  // character, not as white space.
  const std::vector<Case> cases = {
      // Bidi_Control: they reorder what is shown ("exe.txt" as "txt.exe").
      {inside(0x202a), bidi + "U+202A) at byte 3"},
      {inside(0x202e), bidi + "U+202E) at byte 3"},
      {inside(0x2066), bidi + "U+2066) at byte 3"},
      {inside(0x2069), bidi + "U+2069) at byte 3"},
      {inside(0x200e), bidi + "U+200E) at byte 3"},
      {inside(0x200f), bidi + "U+200F) at byte 3"},
      {inside(0x061c), bidi + "U+061C) at byte 3"},
      // The rest of Cf: zero-width characters, the byte order mark, the
      // soft hyphen, annotation and tag characters.
      {inside(0x200b), format + "U+200B) at byte 3"},
      {inside(0x200d), format + "U+200D) at byte 3"},
      {inside(0x2060), format + "U+2060) at byte 3"},
      {inside(0x2064), format + "U+2064) at byte 3"},
      {inside(0x206a), format + "U+206A) at byte 3"},
      {inside(0x206f), format + "U+206F) at byte 3"},
      {Utf8(0xfeff) + "web-01", format + "U+FEFF) at byte 1"},
      {inside(0x00ad), format + "U+00AD) at byte 3"},
      {inside(0x0600), format + "U+0600) at byte 3"},
      {inside(0x0605), format + "U+0605) at byte 3"},
      {inside(0x06dd), format + "U+06DD) at byte 3"},
      {inside(0x070f), format + "U+070F) at byte 3"},
      {inside(0x0890), format + "U+0890) at byte 3"},
      {inside(0x08e2), format + "U+08E2) at byte 3"},
      {inside(0x180e), format + "U+180E) at byte 3"},
      {inside(0xfff9), format + "U+FFF9) at byte 3"},
      {inside(0xfffb), format + "U+FFFB) at byte 3"},
      {inside(0x110bd), format + "U+110BD) at byte 3"},
      {inside(0x110cd), format + "U+110CD) at byte 3"},
      {inside(0x13430), format + "U+13430) at byte 3"},
      {inside(0x1343f), format + "U+1343F) at byte 3"},
      {inside(0x1bca0), format + "U+1BCA0) at byte 3"},
      {inside(0x1bca3), format + "U+1BCA3) at byte 3"},
      {inside(0x1d173), format + "U+1D173) at byte 3"},
      {inside(0x1d17a), format + "U+1D17A) at byte 3"},
      {inside(0xe0001), format + "U+E0001) at byte 3"},
      {inside(0xe0020), format + "U+E0020) at byte 3"},
      {"web" + Utf8(0xe007f), format + "U+E007F) at byte 4"},
      // Zl and Zp break the line wherever they stand.
      {inside(0x2028), "a line or paragraph separator (U+2028) at byte 3"},
      {inside(0x2029), "a line or paragraph separator (U+2029) at byte 3"},
      // White_Space at either end; U+0085 is a C1 control as well.
      {Utf8(0x00a0) + "web", "begins with white space (U+00A0) at byte 1"},
      {"web" + Utf8(0x00a0), "ends with white space (U+00A0) at byte 4"},
      {Utf8(0x1680) + "web", "begins with white space (U+1680)"},
      {Utf8(0x2000) + "web", "begins with white space (U+2000)"},
      {"web" + Utf8(0x200a), "ends with white space (U+200A) at byte 4"},
      {"web" + Utf8(0x202f), "ends with white space (U+202F)"},
      {"web" + Utf8(0x205f), "ends with white space (U+205F)"},
      {"服务器" + Utf8(0x3000), "ends with white space (U+3000) at byte 10"},
      {"web" + Utf8(0x0085), "control character at byte 4"},
      // A comment on standard input, so nowhere a label.
      {"#web-01", "begins with \"#\""},
      {"# web-01", "begins with \"#\""},
      // Their neighbours, and white space inside, are ordinary text.
      {"web#01", ""},
      {inside(0x00ac), ""},
      {inside(0x00ae), ""},
      {inside(0x2010), ""},
      {inside(0x2065), ""},
      {inside(0x2070), ""},
      {inside(0xfff8), ""},
      {inside(0xfffc), ""},
      {inside(0x1d172), ""},
      {inside(0x1d17b), ""},
      {inside(0x13440), ""},
      {"Kasse" + Utf8(0x00a0) + "3", ""},
      {"Kasse" + Utf8(0x3000) + "3", ""},
      {"Kasse" + Utf8(0x200a) + "3", ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> problem = LabelProblem(c.label);
    // Accepted labels need a branch of their own: an empty string is found in any text, so the
    // search below would pass whatever the reason said.
    if (c.problem.empty()) {
      // `*problem` is evaluated only if the expectation fails, which is when there is a problem to
      // print.
      EXPECT_FALSE(problem.has_value()) << c.label << ": " << *problem;
      continue;
    }
    // Reports the row and goes on to the next; without this check the search below would read an
    // empty optional, and a fatal assertion would skip the remaining rows.
    if (!problem) {
      ADD_FAILURE() << "accepted: " << c.label;
      continue;
    }
    // Searches for a part of the reason, so the wording around it may change, and rows that give
    // no position leave it untested.
    EXPECT_NE(problem->find(c.problem), std::string::npos)
        << c.label << ": " << *problem;
  }
}

}  // namespace
}  // namespace tarn::registry
