// The registry's behaviour, one list of cases run against both stores: the
// verdicts of each step, and the rows left behind, which must be the same
// in an SQLite file and in a PostgreSQL database.

#include <gtest/gtest.h>

#include <span>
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
// Boards of kM1's fleet: its product identifier, addresses of their own.
const Elements kBoard2{kPid1, kHw2, "10.0.0.7", "203.0.113.7"};
const Elements kBoard3{kPid1, kHw3, "10.0.0.8", "203.0.113.7"};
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
      // In one batch too: a replacement's elements find the machine, those
      // it dropped no longer do.
      {"ReplacedElementsAreFreeAgain",
       {Enrol("a", kM1, kNew, true),
        Enrol("a", kM2, kTaken, true, "", kReplace, kEverything),
        Enrol("b", kM1, kNew, true),
        Enrol("c", kHw1Only, kConflict, false, "b"),
        Enrol("d", kM2, kConflict, false, "a")}},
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
      // Its product identifier, once two boards hold it, tells none apart;
      // in one batch too, where the third board sees the second's write.
      {"FleetSharingOneProductIdentifier",
       {Enrol("b1", kM1, kNew, true),
        Enrol("b2", kBoard2, kConflict, true, "b1", kDuplicate),
        Enrol("b3", kBoard3, kConflict, false, "b1"),
        Enrol("b3", kBoard3, kConflict, true, "b1", kDuplicate),
        Enrol("b2", kBoard2, kSeen, true), Check(kM1, kKnown, "b1"),
        Check(kBoard2, kKnown, "b2"), Check(kBoard3, kKnown, "b3"),
        Check({kPid1, "", "", ""}, kNone)}},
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

// How a case's steps are run: each in a transaction of its own, or each
// run of enrolments (of checks with one policy) as one batch, in one
// transaction, with what it looks up read at once.
enum class Batching { kOneByOne, kBatched };

void ExpectOutcome(const Step& step, const Outcome& outcome) {
  EXPECT_EQ(VerdictName(outcome.decision.verdict), VerdictName(step.verdict));
  std::string labels;
  if (step.op == Op::kCheck) {
    if (outcome.decision.machine) labels = outcome.decision.machine->label;
  } else {
    EXPECT_EQ(outcome.recorded, step.recorded);
    EXPECT_EQ(outcome.changed, step.changed);
  }
  for (const std::string& label : outcome.decision.other_labels) {
    labels += (labels.empty() ? "" : ",") + label;
  }
  EXPECT_EQ(labels, step.other_label);
}

// Runs a case's steps on `store` and checks every outcome. A step is
// stamped with the time of the first step of its batch, whichever way it
// runs, so that both ways leave the same rows.
void RunCase(Store& store, const Case& c, Batching run = Batching::kOneByOne) {
  const std::vector<Step>& steps = c.steps;
  for (size_t first = 0; first < steps.size();) {
    size_t end = first + 1;
    while (end < steps.size() && steps[first].op != Op::kForget &&
           steps[end].op == steps[first].op &&
           steps[end].policy.match == steps[first].policy.match) {
      ++end;
    }
    const std::string now =
        "2026-01-01T00:00:" + std::string(first < 9 ? "0" : "") +
        std::to_string(first + 1) + "Z";
    const size_t size = run == Batching::kBatched ? end - first : 1;
    for (size_t at = first; at < end; at += size) {
      SCOPED_TRACE("steps " + std::to_string(at + 1) + " to " +
                   std::to_string(at + size));
      const std::span<const Step> batch(steps.data() + at, size);
      const Op op = batch[0].op;
      auto began = op == Op::kCheck ? Transaction::Read(store)
                                    : Transaction::Write(store);
      ASSERT_TRUE(began.has_value()) << began.error().message;
      if (op == Op::kForget) {
        auto removed = store.ForgetLabel(batch[0].label);
        ASSERT_TRUE(removed.has_value()) << removed.error().message;
        EXPECT_EQ(*removed, batch[0].verdict == Verdict::kNew);
      } else if (op == Op::kCheck) {
        std::vector<const Elements*> elements;
        for (const Step& step : batch) elements.push_back(&step.elements);
        auto outcomes =
            CheckEach(store, elements, batch[0].policy.match,
                      run == Batching::kBatched ? Lookups::kAtOnce
                                                : Lookups::kOneAtATime);
        ASSERT_TRUE(outcomes.has_value()) << outcomes.error().message;
        for (size_t i = 0; i < size; ++i) {
          ExpectOutcome(batch[i], (*outcomes)[i]);
        }
      } else {
        std::vector<Received> received;
        for (size_t i = 0; i < size; ++i) {
          received.push_back(Received{"code-" + std::to_string(at + i + 1),
                                      batch[i].elements, "k.key", ""});
        }
        std::vector<Enrolment> enrolments;
        for (size_t i = 0; i < size; ++i) {
          enrolments.push_back({batch[i].label, &received[i], batch[i].policy});
        }
        auto outcomes =
            EnrollEach(store, enrolments, now,
                       run == Batching::kBatched ? Lookups::kAtOnce
                                                 : Lookups::kOneAtATime);
        ASSERT_TRUE(outcomes.has_value()) << outcomes.error().message;
        for (size_t i = 0; i < size; ++i) {
          ExpectOutcome(batch[i], (*outcomes)[i]);
        }
      }
      auto committed = began->Commit();
      ASSERT_TRUE(committed.has_value()) << committed.error().message;
    }
    first = end;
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
    : public ::testing::TestWithParam<std::tuple<Kind, Batching, size_t>> {};

TEST_P(BehaviourTest, EveryStepGetsItsVerdict) {
  const auto [kind, run, index] = GetParam();
  FreshStore fresh(kind);
  ASSERT_FALSE(fresh.db().empty());
  auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
  ASSERT_NE(store, nullptr);
  RunCase(*store, Cases()[index], run);
}

INSTANTIATE_TEST_SUITE_P(
    BothStores, BehaviourTest,
    ::testing::Combine(::testing::Values(Kind::kSqlite, Kind::kPostgres),
                       ::testing::Values(Batching::kOneByOne,
                                         Batching::kBatched),
                       ::testing::Range<size_t>(0, Cases().size())),
    [](const auto& p) {
      return std::string(std::get<0>(p.param) == Kind::kSqlite ? "Sqlite"
                                                               : "Pg") +
             (std::get<1>(p.param) == Batching::kBatched ? "Batched" : "") +
             Cases()[std::get<2>(p.param)].name;
    });

// Both stores, and each store whether the steps ran one by one or in
// batches.
TEST(BothStoresTest, TheSameStepsLeaveTheSameRows) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> dumps;
    for (Kind kind : {Kind::kSqlite, Kind::kPostgres}) {
      for (Batching run : {Batching::kOneByOne, Batching::kBatched}) {
        FreshStore fresh(kind);
        ASSERT_FALSE(fresh.db().empty());
        auto store = OpenOrFail(fresh.db(), OpenMode::kWrite);
        ASSERT_NE(store, nullptr);
        RunCase(*store, c, run);
        dumps.push_back(Dump(*store));
      }
    }
    for (size_t i = 1; i < dumps.size(); ++i) EXPECT_EQ(dumps[i], dumps[0]);
  }
}

}  // namespace
}  // namespace tarn::registry
