// The registry's behaviour, one list of cases run against both stores: the
// verdicts of each step, and the rows left behind, which must be the same
// in an SQLite file and in a PostgreSQL database.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn_registry/registry.h"
#include "tarn_registry/test_stores.h"

namespace tarn::registry {

namespace {

constexpr char kPid1[] = "4c4c4544-0042-3510-8053-b7c04f4e3232";
constexpr char kPid2[] = "8a2b3c4d-0000-1111-2222-333344445555";
constexpr char kHw1[] = "00:1a:2b:3c:4d:5e";
constexpr char kHw2[] = "00:1a:2b:3c:4d:5f";
constexpr char kHw3[] = "00:50:56:01:02:03";

const Elements kM1{kPid1, kHw1, "10.0.0.2", "203.0.113.7"};
const Elements kM1Readdressed{kPid1, kHw1, "10.0.0.9", "203.0.113.7"};
const Elements kM1NewCard{kPid1, kHw3, "10.0.0.2", "203.0.113.7"};
const Elements kM2{kPid2, kHw2, "10.0.0.3", "203.0.113.8"};
// The product identifier of one, the network card of the other.
const Elements kClone{kPid1, kHw2, "10.0.0.4", "203.0.113.9"};
const Elements kNoIdentity{"error", "02:00:00:00:00:01", "10.0.0.5", ""};
const Elements kHw1Only{"error", kHw1, "10.0.0.6", ""};
// kM1 as a tool that writes capitals gives it.
const Elements kM1Caps{"4C4C4544-0042-3510-8053-B7C04F4E3232",
                       "00:1A:2B:3C:4D:5E", "10.0.0.2", "203.0.113.7"};

enum class Op { kEnroll, kCheck, kForget };

struct Step {
  Op op;
  std::string label;  // enroll, forget
  Elements elements;
  Verdict verdict = Verdict::kNew;  // forget: kNew when it removed one
  bool recorded = false;
  ElementSet changed = 0;
  // other_labels, ","-joined; for a check, after the machine's label
  std::string other_label = "";
  EnrollPolicy policy = {};
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

Step Enrol(std::string label, Elements e, Verdict v, bool recorded,
           std::string other = "", EnrollPolicy policy = {},
           ElementSet changed = 0) {
  return Step{Op::kEnroll, std::move(label), std::move(e),     v,
              recorded,    changed,          std::move(other), policy};
}
Step Check(Elements e, Verdict v, std::string label = "",
           Match match = Match::kAny) {
  Step step{Op::kCheck, "", std::move(e), v, false, 0, std::move(label)};
  step.policy.match = match;
  return step;
}
Step Forget(std::string label, bool removed) {
  return Step{Op::kForget,
              std::move(label),
              {},
              removed ? Verdict::kNew : Verdict::kUnknown};
}

constexpr EnrollPolicy kDuplicate{Match::kAny, false, true};
constexpr EnrollPolicy kReplace{Match::kAny, true, false};
constexpr EnrollPolicy kAll{Match::kAll, false, false};
constexpr ElementSet kEverything =
    kProductId | kHardwareAddress | kInternalAddress | kExternalAddress;
constexpr Verdict kNew = Verdict::kNew, kSeen = Verdict::kSeen,
                  kConflict = Verdict::kConflict, kTaken = Verdict::kLabelTaken,
                  kAmbiguous = Verdict::kAmbiguous,
                  kNone = Verdict::kNoIdentity, kKnown = Verdict::kKnown,
                  kUnknown = Verdict::kUnknown;

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"SeenAgainReaddressed",
       {Enrol("a", kM1, kNew, true), Enrol("a", kM1, kSeen, true),
        Enrol("a", kM1Readdressed, kSeen, true, "", {}, kInternalAddress),
        Check(kM1Readdressed, kKnown, "a")}},
      {"SecondLabelForOneMachine",
       {Enrol("a", kM1, kNew, true), Enrol("b", kM1, kConflict, false, "a"),
        Enrol("b", kHw1Only, kConflict, false, "a"),
        Enrol("b", kM1, kConflict, true, "a", kDuplicate)}},
      {"LabelHoldsAnotherMachine",
       {Enrol("a", kM1, kNew, true),
        Enrol("a", kM2, kTaken, false, "", {}, kEverything),
        Enrol("a", kM2, kTaken, true, "", kReplace, kEverything),
        Check(kM1, kUnknown), Check(kM2, kKnown, "a")}},
      {"HardwareSwapKeepsTheMachine",
       {Enrol("a", kM1, kNew, true),
        Enrol("a", kM1NewCard, kSeen, true, "", {}, kHardwareAddress),
        Check({"", kHw3, "", ""}, kKnown, "a"), Check(kHw1Only, kUnknown)}},
      {"CloneIsAmbiguous",
       {Enrol("a", kM1, kNew, true), Enrol("b", kM2, kNew, true),
        Enrol("c", kClone, kAmbiguous, false, "a,b"),
        Check(kClone, kAmbiguous, "a,b"),
        Check(kClone, kUnknown, "", Match::kAll)}},
      {"MatchAllTellsApartWhatAnyJoins",
       {Enrol("a", kM1, kNew, true), Enrol("b", kClone, kConflict, false, "a"),
        Enrol("b", kClone, kNew, true, "", kAll),
        Check(kM1, kKnown, "a", Match::kAll)}},
      {"NoIdentityIsNeverRecorded",
       {Enrol("a", kNoIdentity, kNone, false), Check(kNoIdentity, kNone),
        Check(kM1, kUnknown)}},
      {"ForgottenMachineEnrolsAnew",
       {Enrol("a", kM1, kNew, true), Enrol("b", kM2, kNew, true),
        Forget("b", true), Forget("b", false), Enrol("c", kM2, kNew, true),
        Enrol("b", kM1, kConflict, false, "a"), Check(kM2, kKnown, "c")}},
      {"LetterCaseIsNoDifference",
       {Enrol("a", kM1Caps, kNew, true), Enrol("b", kM1, kConflict, false, "a"),
        Check(kM1, kKnown, "a", Match::kAll), Check(kHw1Only, kKnown, "a"),
        // Seen in lower case: nothing changed, the machine now as received.
        Enrol("a", kM1, kSeen, true), Check(kM1Caps, kKnown, "a"),
        // A duplicate in capitals and the machine in lower case are one.
        Enrol("b", kM1Caps, kConflict, true, "a", kDuplicate),
        Check(kM1, kKnown, "a,b")}},
  };
  return cases;
}

// Runs a case's steps on `store`, each in a transaction of its own, and
// checks every outcome.
void RunCase(Store& store, const Case& c) {
  int n = 0;
  for (const Step& step : c.steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    const std::string now =
        "2026-01-01T00:00:" + std::string(n < 10 ? "0" : "") +
        std::to_string(n) + "Z";
    if (step.op == Op::kCheck) {
      auto read = Transaction::Read(store);
      ASSERT_TRUE(read.has_value()) << read.error().message;
      auto outcome = Check(store, step.elements, step.policy.match);
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      EXPECT_EQ(VerdictName(outcome->decision.verdict),
                VerdictName(step.verdict));
      std::string labels;
      if (outcome->decision.machine) labels = outcome->decision.machine->label;
      for (const std::string& label : outcome->decision.other_labels) {
        labels += (labels.empty() ? "" : ",") + label;
      }
      EXPECT_EQ(labels, step.other_label);
      continue;
    }
    auto write = Transaction::Write(store);
    ASSERT_TRUE(write.has_value()) << write.error().message;
    if (step.op == Op::kForget) {
      auto removed = store.ForgetLabel(step.label);
      ASSERT_TRUE(removed.has_value()) << removed.error().message;
      EXPECT_EQ(*removed, step.verdict == Verdict::kNew);
    } else {
      Received received{"code-" + std::to_string(n), step.elements, "k.key",
                        ""};
      auto outcome = Enroll(store, step.label, received, step.policy, now);
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      EXPECT_EQ(VerdictName(outcome->decision.verdict),
                VerdictName(step.verdict));
      EXPECT_EQ(outcome->recorded, step.recorded);
      EXPECT_EQ(outcome->changed, step.changed);
      std::string others;
      for (const std::string& label : outcome->decision.other_labels) {
        others += (others.empty() ? "" : ",") + label;
      }
      EXPECT_EQ(others, step.other_label);
    }
    auto committed = write->Commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().message;
  }
}

// Every row of the store, in id order, as text to compare.
std::string Dump(Store& store) {
  std::string text;
  auto opt = [](const std::optional<std::string>& v) {
    return v ? "'" + *v + "'" : std::string("null");
  };
  auto machines = store.EachMachine([&](const MachineRow& m) {
    text += "machine " + std::to_string(m.id) + " " + m.label + " " +
            opt(m.identity.product_id) + " " +
            opt(m.identity.hardware_address) + " " + m.enrolled_at + "\n";
    return true;
  });
  EXPECT_TRUE(machines.has_value()) << machines.error().message;
  auto observations = store.EachObservation([&](const ObservationRow& o) {
    text += "observation " + std::to_string(o.id) + " " +
            std::to_string(o.machine_id) + " " + o.observed_at + " " + o.event +
            " " + o.code + " " + o.elements.product_id + " " +
            o.elements.hardware_address + " " + o.elements.internal_address +
            " " + o.elements.external_address + " " + o.key_file + " [" +
            o.warnings + "] [" + o.changed + "]\n";
    return true;
  });
  EXPECT_TRUE(observations.has_value()) << observations.error().message;
  return text;
}

class BehaviourTest
    : public ::testing::TestWithParam<std::tuple<Kind, size_t>> {};

TEST_P(BehaviourTest, EveryStepGetsItsVerdict) {
  const auto [kind, index] = GetParam();
  FreshStore fresh(kind);
  ASSERT_FALSE(fresh.db().empty());
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  RunCase(*store, Cases()[index]);
}

INSTANTIATE_TEST_SUITE_P(
    BothStores, BehaviourTest,
    ::testing::Combine(::testing::Values(Kind::kSqlite, Kind::kPostgres),
                       ::testing::Range<size_t>(0, Cases().size())),
    [](const auto& p) {
      return std::string(std::get<0>(p.param) == Kind::kSqlite ? "Sqlite"
                                                               : "Pg") +
             Cases()[std::get<1>(p.param)].name;
    });

TEST(BothStoresTest, TheSameStepsLeaveTheSameRows) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    FreshStore file(Kind::kSqlite), server(Kind::kPostgres);
    ASSERT_FALSE(server.db().empty());
    auto a = OpenOrFail(file.db(), OpenMode::kWrite);
    auto b = OpenOrFail(server.db(), OpenMode::kWrite);
    ASSERT_TRUE(a && b);
    RunCase(*a, c);
    RunCase(*b, c);
    EXPECT_EQ(Dump(*b), Dump(*a));
  }
}

}  // namespace
}  // namespace tarn::registry
