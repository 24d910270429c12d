#include "tarn_registry/decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::registry {
namespace {

constexpr char kP1[] = "4c4c4544-0042-3510-8053-b7c04f4e3231";
constexpr char kP2[] = "4c4c4544-0042-3510-8053-b7c04f4e3232";
constexpr char kP3[] = "4c4c4544-0042-3510-8053-b7c04f4e3233";
constexpr char kP9[] = "4c4c4544-0042-3510-8053-b7c04f4e3239";
// kP1 and kM1 as tools that write capitals give them.
constexpr char kP1Caps[] = "4C4C4544-0042-3510-8053-B7C04F4E3231";
constexpr char kM1Caps[] = "00:1A:2B:3C:4D:01";
constexpr char kM1[] = "00:1a:2b:3c:4d:01";
constexpr char kM2[] = "00:1a:2b:3c:4d:02";
constexpr char kM4[] = "00:1a:2b:3c:4d:04";
constexpr char kM9[] = "00:1a:2b:3c:4d:09";

Identity Id(std::optional<std::string> product,
            std::optional<std::string> hardware) {
  return Identity{std::move(product), std::move(hardware)};
}

TEST(IdentityTest, OnlyElementsThatTellMachinesApartIdentify) {
  struct Case {
    std::string product;
    std::string hardware;
    Identity identity;
  };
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
    Elements elements{c.product, c.hardware, "10.0.0.2", "203.0.113.7"};
    EXPECT_EQ(IdentityOf(elements), c.identity)
        << c.product << " / " << c.hardware;
  }
}

TEST(IdentityTest, MatchingUnderEachPolicy) {
  struct Case {
    Identity code;
    Identity machine;
    bool any;
    bool all;
  };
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
    EXPECT_EQ(Matches(c.code, c.machine, Match::kAny), c.any)
        << c.code.product_id.value_or("-") << " "
        << c.code.hardware_address.value_or("-");
    EXPECT_EQ(Matches(c.code, c.machine, Match::kAll), c.all)
        << c.code.product_id.value_or("-") << " "
        << c.code.hardware_address.value_or("-");
  }
}

TEST(IdentityTest, MergeKeepsWhatTheCodeLacks) {
  EXPECT_EQ(MergeIdentity(Id(kP1, kM1), Id({}, kM9)), Id(kP1, kM9));
  EXPECT_EQ(MergeIdentity(Id(kP1, {}), Id({}, kM9)), Id(kP1, kM9));
  EXPECT_EQ(MergeIdentity(Id(kP1, kM1), Id(kP2, {})), Id(kP2, kM1));
}

TEST(IdentityTest, ChangedElementsOfAReaddressedHost) {
  Elements before{kP1, kM1, "10.0.0.2", "203.0.113.7"};
  Elements after = before;
  EXPECT_EQ(ChangedElements(before, after), 0u);
  after.internal_address = "10.0.0.9";
  after.external_address = "198.51.100.4\n";
  EXPECT_EQ(
      ElementNames(ChangedElements(before, after)),
      (std::vector<std::string_view>{"internal_address", "external_address"}));
  after.hardware_address = kM9;
  EXPECT_EQ(ChangedElements(before, after),
            kHardwareAddress | kInternalAddress | kExternalAddress);
  // The same identifiers in capitals are no change.
  after = before;
  after.product_id = kP1Caps;
  after.hardware_address = kM1Caps;
  EXPECT_EQ(ChangedElements(before, after), 0u);
}

// The known machines of every enrolment case below.
const std::vector<KnownMachine>& Fleet() {
  static const std::vector<KnownMachine> fleet = {
      {1, "alpha", Id(kP1, kM1)},
      {2, "beta", Id(kP2, kM2)},
      {3, "gamma", Id(kP3, {})},  // its hardware address identifies nothing
      {4, "delta", Id({}, kM4)},  // ran without the rights to the UUID
      // A duplicate let through, from a tool that writes capitals.
      {5, "alpha-copy", Id(kP1Caps, kM1Caps)},
  };
  return fleet;
}

// What the store gives the decision: the label's machine, and every machine
// sharing an identifying element with the code.
std::optional<KnownMachine> LabelMachine(std::string_view label) {
  for (const KnownMachine& m : Fleet()) {
    if (m.label == label) return m;
  }
  return std::nullopt;
}

std::vector<KnownMachine> Sharing(const Identity& code) {
  std::vector<KnownMachine> sharing;
  for (const KnownMachine& m : Fleet()) {
    if (SharedElements(code, m.identity) != 0) sharing.push_back(m);
  }
  return sharing;
}

struct Flags {
  bool replace = false;
  bool allow_duplicate = false;
};
constexpr Flags kPlain{};
constexpr Flags kReplace{true, false};
constexpr Flags kAllow{false, true};
constexpr Flags kBoth{true, true};

TEST(DecideEnrollTest, EveryVerdictUnderBothPolicies) {
  struct Case {
    const char* what;
    Identity code;
    std::string label;
    Match match;
    Flags flags;
    Verdict verdict;
    Write write;
    std::vector<std::string> other_labels;
    ElementSet matched = 0;
  };
  const Match kAny = Match::kAny;
  const Match kAll = Match::kAll;
  const std::vector<Case> cases = {
      {"unknown machine, free label",
       Id(kP9, kM9),
       "new",
       kAny,
       kPlain,
       Verdict::kNew,
       Write::kNewMachine,
       {}},
      {"the same, under all",
       Id(kP9, kM9),
       "new",
       kAll,
       kPlain,
       Verdict::kNew,
       Write::kNewMachine,
       {}},
      {"its own machine again",
       Id(kP1, kM1),
       "alpha",
       kAny,
       kPlain,
       Verdict::kSeen,
       Write::kObserve,
       {},
       kProductId | kHardwareAddress},
      {"its own machine, under all",
       Id(kP1, kM1),
       "alpha",
       kAll,
       kPlain,
       Verdict::kSeen,
       Write::kObserve,
       {},
       kProductId | kHardwareAddress},
      {"network card swapped, any",
       Id(kP1, kM9),
       "alpha",
       kAny,
       kPlain,
       Verdict::kSeen,
       Write::kObserve,
       {},
       kProductId},
      {"network card swapped, all",
       Id(kP1, kM9),
       "alpha",
       kAll,
       kPlain,
       Verdict::kLabelTaken,
       Write::kNothing,
       {}},
      {"network card swapped, all, replace",
       Id(kP1, kM9),
       "alpha",
       kAll,
       kReplace,
       Verdict::kLabelTaken,
       Write::kReplace,
       {}},
      {"whole machine swapped",
       Id(kP9, kM9),
       "alpha",
       kAny,
       kPlain,
       Verdict::kLabelTaken,
       Write::kNothing,
       {}},
      {"whole machine swapped, replace",
       Id(kP9, kM9),
       "alpha",
       kAny,
       kReplace,
       Verdict::kLabelTaken,
       Write::kReplace,
       {}},
      {"without its UUID this time",
       Id({}, kM1),
       "alpha",
       kAll,
       kPlain,
       Verdict::kSeen,
       Write::kObserve,
       {},
       kHardwareAddress},
      {"enrolled under another label",
       Id(kP2, kM2),
       "new",
       kAny,
       kPlain,
       Verdict::kConflict,
       Write::kNothing,
       {"beta"},
       kProductId | kHardwareAddress},
      {"the same, let through",
       Id(kP2, kM2),
       "new",
       kAll,
       kAllow,
       Verdict::kConflict,
       Write::kNewMachine,
       {"beta"},
       kProductId | kHardwareAddress},
      {"duplicates let through count as one machine",
       Id(kP1, kM1),
       "new",
       kAny,
       kPlain,
       Verdict::kConflict,
       Write::kNothing,
       {"alpha", "alpha-copy"},
       kProductId | kHardwareAddress},
      {"another label's machine under a taken label",
       Id(kP2, kM2),
       "gamma",
       kAny,
       kAllow,
       Verdict::kConflict,
       Write::kNothing,
       {"beta"},
       kProductId | kHardwareAddress},
      {"the same, let through and replaced",
       Id(kP2, kM2),
       "gamma",
       kAny,
       kBoth,
       Verdict::kConflict,
       Write::kReplace,
       {"beta"},
       kProductId | kHardwareAddress},
      {"clone: one's UUID, another's address",
       Id(kP2, kM4),
       "new",
       kAny,
       kBoth,
       Verdict::kAmbiguous,
       Write::kNothing,
       {"beta", "delta"},
       kProductId},
      {"clone under the label of one of them",
       Id(kP2, kM4),
       "beta",
       kAny,
       kBoth,
       Verdict::kAmbiguous,
       Write::kNothing,
       {"delta"},
       kHardwareAddress},
      {"clone, under all",
       Id(kP3, kM4),
       "new",
       kAll,
       kAllow,
       Verdict::kAmbiguous,
       Write::kNothing,
       {"gamma", "delta"},
       kProductId},
      {"clone of two complete machines, under all",
       Id(kP1, kM2),
       "alpha",
       kAll,
       kPlain,
       Verdict::kLabelTaken,
       Write::kNothing,
       {}},
      {"no identifying element",
       Id({}, {}),
       "alpha",
       kAny,
       kBoth,
       Verdict::kNoIdentity,
       Write::kNothing,
       {}},
      {"no identifying element, under all",
       Id({}, {}),
       "new",
       kAll,
       kBoth,
       Verdict::kNoIdentity,
       Write::kNothing,
       {}},
  };
  for (const Case& c : cases) {
    EnrollPolicy policy{c.match, c.flags.replace, c.flags.allow_duplicate};
    const std::vector<KnownMachine> sharing = Sharing(c.code);
    Decision d = DecideEnroll(c.code, LabelMachine(c.label), sharing, policy);
    EXPECT_EQ(VerdictName(d.verdict), VerdictName(c.verdict)) << c.what;
    EXPECT_EQ(d.write, c.write) << c.what;
    EXPECT_EQ(d.other_labels, c.other_labels) << c.what;
    EXPECT_EQ(d.matched, c.matched) << c.what;
  }
}

TEST(DecideCheckTest, KnownUnknownAmbiguous) {
  struct Case {
    Identity code;
    Match match;
    Verdict verdict;
    std::string label;
    std::vector<std::string> other_labels;
  };
  const std::vector<Case> cases = {
      {Id(kP2, kM2), Match::kAny, Verdict::kKnown, "beta", {}},
      {Id(kP1Caps, kM1), Match::kAll, Verdict::kKnown, "alpha", {"alpha-copy"}},
      {Id(kP2, kM9), Match::kAny, Verdict::kKnown, "beta", {}},
      {Id(kP2, kM9), Match::kAll, Verdict::kUnknown, "", {}},
      {Id(kP1, kM1), Match::kAll, Verdict::kKnown, "alpha", {"alpha-copy"}},
      {Id(kP9, kM9), Match::kAny, Verdict::kUnknown, "", {}},
      {Id(kP2, kM1),
       Match::kAny,
       Verdict::kAmbiguous,
       "alpha",
       {"beta", "alpha-copy"}},
      {Id({}, {}), Match::kAny, Verdict::kNoIdentity, "", {}},
  };
  for (const Case& c : cases) {
    const std::vector<KnownMachine> sharing = Sharing(c.code);
    Decision d = DecideCheck(c.code, sharing, c.match);
    SCOPED_TRACE(c.code.product_id.value_or("-") + " " +
                 c.code.hardware_address.value_or("-"));
    EXPECT_EQ(VerdictName(d.verdict), VerdictName(c.verdict));
    EXPECT_EQ(d.machine ? d.machine->label : "", c.label);
    EXPECT_EQ(d.other_labels, c.other_labels);
    EXPECT_EQ(d.write, Write::kNothing);
  }
}

TEST(LabelTest, PrintableUtf8OfAtMost200Bytes) {
  struct Case {
    std::string label;
    bool good;
  };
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

}  // namespace
}  // namespace tarn::registry
