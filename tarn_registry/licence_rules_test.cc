/*
 * Checks the licence decisions as tables of rows in and outcomes out, with no store behind them.
 * The issue cases go from a missing machine through what is bound to who shares it; the state and
 * forget tests pin which reason wins when several apply, and the exact second of expiry.
 */
#include "tarn_registry/licence_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::registry {
namespace {

// The two product ids differ in the last digit alone, as do the two hardware addresses, so a match
// on part of the text would show up as a false clash.
constexpr char kP1[] = "4c4c4544-0042-3510-8053-b7c04f4e3231";
constexpr char kP2[] = "4c4c4544-0042-3510-8053-b7c04f4e3232";
constexpr char kM1[] = "00:1a:2b:3c:4d:01";
constexpr char kM2[] = "00:1a:2b:3c:4d:02";
// Placeholders that many machines share, and a locally administered
// address: held by a machine, but binding nothing.
constexpr char kPlaceholder[] = "03000200-0400-0500-0006-000700080009";
constexpr char kLocalMac[] = "02:00:00:00:00:01";

using O = std::optional<std::string>;

// The row's last member plays no part in these decisions and stays empty.
MachineRow Machine(int64_t id, std::string label, O product, O hardware) {
  return MachineRow{id, std::move(label), {product, hardware}, ""};
}

TEST(DecideIssueTest, BindsIdentifyingElementsAndRefusesCloneSignals) {
  // Holds both identifying elements, so a case can make another machine share one of them and
  // leave the other different.
  const MachineRow web01 = Machine(1, "web-01", kP1, kM1);
  struct Case {
    const char* name;
    std::optional<MachineRow> machine;
    std::vector<MachineRow> sharing;
    bool allow_duplicate;
    IssueOutcome outcome;
    Identity bound;
    std::vector<std::string> sharing_labels;
  };
  // Where web-01 stands in its own sharing list, it must be skipped by id, or it would refuse
  // itself. The let-through case puts it between web-02 and web-03, which shows that the skip does
  // not end the walk and that labels keep the order given.
  const std::vector<Case> cases = {
      {"not enrolled",
       std::nullopt,
       {},
       false,
       IssueOutcome::kNotEnrolled,
       {},
       {}},
      {"both elements, found itself only",
       web01,
       {web01},
       false,
       IssueOutcome::kIssue,
       {kP1, kM1},
       {}},
      {"hardware only",
       Machine(1, "a", std::nullopt, kM1),
       {},
       false,
       IssueOutcome::kIssue,
       {std::nullopt, kM1},
       {}},
      {"a placeholder product id is left out",
       Machine(1, "a", kPlaceholder, kM1),
       {},
       false,
       IssueOutcome::kIssue,
       {std::nullopt, kM1},
       {}},
      {"nothing that identifies",
       Machine(1, "a", kPlaceholder, kLocalMac),
       {},
       false,
       IssueOutcome::kNoIdentity,
       {},
       {}},
      {"no element at all",
       Machine(1, "a", std::nullopt, std::nullopt),
       {},
       false,
       IssueOutcome::kNoIdentity,
       {},
       {}},
      {"a clone shares the product id",
       web01,
       {web01, Machine(2, "web-02", kP1, kM2)},
       false,
       IssueOutcome::kSharesElement,
       {kP1, kM1},
       {"web-02"}},
      {"shared in another letter case",
       web01,
       {Machine(3, "web-03", std::nullopt, "00:1A:2B:3C:4D:01")},
       false,
       IssueOutcome::kSharesElement,
       {kP1, kM1},
       {"web-03"}},
      {"let through, the sharers named",
       web01,
       {Machine(2, "web-02", kP1, kM2), web01, Machine(3, "web-03", kP2, kM1)},
       true,
       IssueOutcome::kIssue,
       {kP1, kM1},
       {"web-02", "web-03"}},
      // A placeholder held by both binds nothing, so shares nothing.
      {"sharing only an unbound element",
       Machine(1, "a", kPlaceholder, kM1),
       {Machine(2, "b", kPlaceholder, kM2)},
       false,
       IssueOutcome::kIssue,
       {std::nullopt, kM1},
       {}},
  };
  for (const Case& c : cases) {
    // Names the failing case, since the expectations below are the same lines for each.
    SCOPED_TRACE(c.name);
    const IssueDecision d =
        DecideIssue(c.machine, c.sharing, c.allow_duplicate);
    EXPECT_EQ(d.outcome, c.outcome);
    // Checked on refusals too: kSharesElement still carries the bound elements, while kNoIdentity
    // leaves them empty.
    EXPECT_EQ(d.bound, c.bound);
    EXPECT_EQ(d.sharing_labels, c.sharing_labels);
  }
}

TEST(LicenceStateTest, RevokedOverExpiredOverValid) {
  struct Case {
    O expires_at;
    O revoked_at;
    const char* now;
    LicenceState state;
  };
  // The last two rows are about precedence. One licence is past its expiry and revoked, and counts
  // as revoked; the other has a revocation time later than now and is revoked all the same,
  // because the presence of revoked_at decides, not its value.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "9999-12-31T23:59:59Z",
       LicenceState::kValid},
      {"2027-01-01T00:00:00Z", std::nullopt, "2026-12-31T23:59:59Z",
       LicenceState::kValid},
      // Expired at the very second, as the host's check has it.
      {"2027-01-01T00:00:00Z", std::nullopt, "2027-01-01T00:00:00Z",
       LicenceState::kExpired},
      {"2027-01-01T00:00:00Z", "2026-06-01T00:00:00Z", "2028-01-01T00:00:00Z",
       LicenceState::kRevoked},
      {std::nullopt, "2026-06-01T00:00:00Z", "2026-01-01T00:00:00Z",
       LicenceState::kRevoked},
  };
  for (const Case& c : cases) {
    LicenceRow row;
    row.expires_at = c.expires_at;
    row.revoked_at = c.revoked_at;
    EXPECT_EQ(LicenceStateAt(row, c.now), c.state)
        << c.expires_at.value_or("-") << " " << c.revoked_at.value_or("-")
        << " at " << c.now;
  }
  EXPECT_EQ(LicenceStateName(LicenceState::kExpired), "expired");
}

TEST(DecideForgetTest, LiveLicencesNeedLeaveToRevoke) {
  // With nothing live, leave to revoke makes no difference.
  EXPECT_EQ(DecideForget(0, false), ForgetOutcome::kForget);
  EXPECT_EQ(DecideForget(0, true), ForgetOutcome::kForget);
  EXPECT_EQ(DecideForget(2, false), ForgetOutcome::kRefuseLiveLicences);
  EXPECT_EQ(DecideForget(1, true), ForgetOutcome::kRevokeThenForget);
}

}  // namespace
}  // namespace tarn::registry
