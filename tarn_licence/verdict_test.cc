/*
 * Tests the licence decision and the names of its results. Each decision case starts from a
 * licence and a host that fit each other, may edit either side, and compares what Decide returns
 * with the expected verdict and element masks. Several cases break two rules at once, which pins
 * down the verdict that takes precedence. The other tests hold the names to a list written out
 * here and check which bound elements are reported as matching.
 */
#include "tarn_licence/verdict.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarn::licence {
namespace {

constexpr char kUuid[] = "4c4c4544-0042-3510-8053-b7c04f4e3232";
// Differs from kUuid only in its last four digits, so a comparison that stopped early would show
// up as a wrong verdict.
constexpr char kOtherUuid[] = "4c4c4544-0042-3510-8053-b7c04f4e9999";
constexpr char kMac[] = "52:54:00:12:34:56";
constexpr char kOtherMac[] = "52:54:00:ab:cd:ef";
constexpr int64_t kIssued = 1740830400;  // 2025-03-01T12:00:00Z
// Twelve hours before kIssued. A clock can therefore lie inside the validity window and still be
// before the issue time, which the clock-behind cases need.
constexpr int64_t kStart = 1740787200;   // 2025-03-01T00:00:00Z
// 365 days after kStart. The end is exclusive: the cases below expect kEnd - 1 to be valid and
// kEnd to be expired.
constexpr int64_t kEnd = 1772323200;     // 2026-03-01T00:00:00Z
// 2025-03-02T12:00:00Z, one day after the issue and well inside the window, so the baseline passes
// each time check.
constexpr int64_t kNow = kIssued + 86400;

// The baseline licence, bound to both kUuid and kMac. Each case takes a fresh one, so an edit made
// by one case cannot reach the next.
Licence Bound(MatchPolicy match) {
  Licence l;
  l.licence_id = "0123456789abcdef0123456789abcdef";
  l.key_id = "fedcba9876543210";
  l.product = "Tarn Studio";
  l.label = "web-01";
  l.issued_at = kIssued;
  l.not_before = kStart;
  l.expires_at = kEnd;
  l.match = match;
  // The licence id goes into both digests, so it has to be set before these two lines.
  l.identity.product_id = IdentityDigest(l.licence_id, kUuid);
  l.identity.hardware_address = IdentityDigest(l.licence_id, kMac);
  // "seats" is the feature the baseline host asks for. "cloud" and "api" are left out on purpose,
  // and the missing-feature cases rely on that.
  l.features = {{"export", "yes"}, {"seats", "5"}};
  return l;
}

// The expected names are written out again instead of being read from the table, so renaming an
// entry there fails here. Other programs may print or parse these names.
TEST(VerdictTest, NamesAreTheTableAndComeBack) {
  const std::vector<std::pair<Verdict, std::string>> names = {
      {Verdict::kMalformed, "malformed"},
      {Verdict::kUnknownKey, "unknown-key"},
      {Verdict::kBadSignature, "bad-signature"},
      {Verdict::kRevoked, "revoked"},
      {Verdict::kWrongProduct, "wrong-product"},
      {Verdict::kMissingFeature, "missing-feature"},
      {Verdict::kNotYetValid, "not-yet-valid"},
      {Verdict::kExpired, "expired"},
      {Verdict::kClockBehind, "clock-behind"},
      {Verdict::kIdentityUnreadable, "identity-unreadable"},
      {Verdict::kOtherMachine, "other-machine"},
      {Verdict::kValid, "valid"},
  };
  // Checks both directions for each verdict: verdict to name, and name back to the same verdict.
  for (const auto& [verdict, name] : names) {
    EXPECT_EQ(VerdictName(verdict), name);
    EXPECT_EQ(VerdictFromName(name), verdict) << name;
  }
  // The lookup is exact, including letter case, and an unknown name gives no verdict rather than a
  // default one.
  EXPECT_EQ(VerdictFromName("Valid"), std::nullopt);
}

// Table test of the whole decision. Cases named "X before Y" break both rules and expect X, so
// reordering the checks in Decide fails here even when each check is still right by itself.
TEST(VerdictTest, DecidesInOrder) {
  const std::vector<std::string> wanted = {"seats"};
  // The licence has the first and lacks the other two. Decide must list just the missing ones, in
  // this order.
  const std::vector<std::string> wanted_more = {"seats", "cloud", "api"};
  Revocations listing_it;
  // The licence's own id stands second, so a lookup that stopped at the first entry would miss it.
  listing_it.revoked = {std::string(32, '0'),
                        Bound(MatchPolicy::kAny).licence_id};
  Revocations listing_none;
  Revocations listing_others;
  listing_others.revoked = {std::string(32, '0'), std::string(32, 'f')};
  // A list made kClockSlack after now, and one a second later.
  Revocations listed_at_slack = listing_others;
  // A list issued later than the host's clock is a sign of a slow clock, just as a licence is.
  // Exactly kClockSlack ahead is still accepted, and one second more gives clock-behind.
  listed_at_slack.issued_at = kNow + kClockSlack;
  Revocations listed_past_slack = listing_others;
  listed_past_slack.issued_at = kNow + kClockSlack + 1;

  // One row: the two edits to make to the baseline, and what Decide must then return.
  struct Case {
    const char* what;
    MatchPolicy match;
    std::function<void(Licence&)> licence;
    std::function<void(DecisionInput&)> host;
    Verdict verdict;
    // Defaults to 0, so a row that names no mask also checks that no element is reported as
    // differing. "hardware swapped, any" is such a row: the address differs, yet the licence is
    // valid and the mask stays 0.
    unsigned differing = 0;
  };
  // Edits that change nothing. An empty std::function would throw when called, so the rows need a
  // callable even where there is nothing to edit.
  auto same = [](Licence&) {};
  auto as_is = [](DecisionInput&) {};
  constexpr auto kAny = MatchPolicy::kAny;
  constexpr auto kAll = MatchPolicy::kAll;
  // The edits capture the lists above by reference and put their addresses into the input, so
  // those locals have to live until the loop below is done.
  const std::vector<Case> cases = {
      {"the bound machine", kAny, same, as_is, Verdict::kValid},
      {"the bound machine, all", kAll, same, as_is, Verdict::kValid},
      {"revoked", kAny, same,
       [&](DecisionInput& in) { in.revocations = &listing_it; },
       Verdict::kRevoked},
      {"revocations of others", kAny, same,
       [&](DecisionInput& in) { in.revocations = &listing_others; },
       Verdict::kValid},
      {"empty revocation list", kAny, same,
       [&](DecisionInput& in) { in.revocations = &listing_none; },
       Verdict::kValid},
      {"wrong product", kAny, same,
       [](DecisionInput& in) { in.product = "Tarn Studio Pro"; },
       Verdict::kWrongProduct},
      {"product differs in case", kAny, same,
       [](DecisionInput& in) { in.product = "tarn studio"; },
       Verdict::kWrongProduct},
      {"revoked before wrong product", kAny, same,
       [&](DecisionInput& in) {
         in.revocations = &listing_it;
         in.product = "other";
       },
       Verdict::kRevoked},
      {"missing features", kAny, same,
       [&](DecisionInput& in) { in.features = wanted_more; },
       Verdict::kMissingFeature},
      {"no feature wanted", kAny, [](Licence& l) { l.features.clear(); },
       [](DecisionInput& in) { in.features = {}; }, Verdict::kValid},
      {"wrong product before missing feature", kAny, same,
       [&](DecisionInput& in) {
         in.features = wanted_more;
         in.product = "other";
       },
       Verdict::kWrongProduct},
      {"missing feature before not yet valid", kAny, same,
       [&](DecisionInput& in) {
         in.features = wanted_more;
         in.now = kStart - 1;
       },
       Verdict::kMissingFeature},
      {"not yet valid", kAny, same,
       [](DecisionInput& in) { in.now = kStart - 1; }, Verdict::kNotYetValid},
      {"first second", kAny, [](Licence& l) { l.issued_at = kStart; },
       [](DecisionInput& in) { in.now = kStart; }, Verdict::kValid},
      {"expired", kAny, same, [](DecisionInput& in) { in.now = kEnd; },
       Verdict::kExpired},
      {"last second", kAny, same, [](DecisionInput& in) { in.now = kEnd - 1; },
       Verdict::kValid},
      {"perpetual", kAny, [](Licence& l) { l.expires_at.reset(); },
       [](DecisionInput& in) { in.now = 253402300799; }, Verdict::kValid},
      {"expired before other machine", kAll, same,
       [](DecisionInput& in) {
         // kEnd is already expired and the address differs under kAll, so two rules fail. The time
         // check wins, and the expected mask stays 0.
         in.now = kEnd;
         in.host.hardware_addresses = {kOtherMac};
       },
       Verdict::kExpired},
      {"issued over 5 minutes after now", kAny, same,
       [](DecisionInput& in) { in.now = kIssued - kClockSlack - 1; },
       Verdict::kClockBehind},
      {"issued 5 minutes after now", kAny, same,
       [](DecisionInput& in) { in.now = kIssued - kClockSlack; },
       Verdict::kValid},
      {"list issued 5 minutes after now", kAny, same,
       [&](DecisionInput& in) { in.revocations = &listed_at_slack; },
       Verdict::kValid},
      {"list issued over 5 minutes after now", kAny, same,
       [&](DecisionInput& in) { in.revocations = &listed_past_slack; },
       Verdict::kClockBehind},
      {"clock set back, no state", kAny, same,
       [](DecisionInput& in) { in.now = kIssued + 60; }, Verdict::kValid},
      {"clock set back over 5 minutes from the state", kAny, same,
       [](DecisionInput& in) {
         // 86340 seconds behind latest_seen, far more than the slack. The previous row uses the
         // same clock without a latest_seen and is valid, since 60 seconds after the issue is fine
         // by itself.
         in.now = kIssued + 60;
         in.latest_seen = kNow;
       },
       Verdict::kClockBehind},
      {"clock set back 5 minutes from the state", kAny, same,
       [](DecisionInput& in) { in.latest_seen = kNow + kClockSlack; },
       Verdict::kValid},
      {"clock ahead of the state", kAny, same,
       [](DecisionInput& in) { in.latest_seen = kNow - 86400; },
       Verdict::kValid},
      {"unreadable product id, all", kAll, same,
       [](DecisionInput& in) { in.host.product_id.reset(); },
       Verdict::kIdentityUnreadable},
      {"unreadable product id, any, hardware equal", kAny, same,
       [](DecisionInput& in) { in.host.product_id.reset(); }, Verdict::kValid},
      {"unreadable product id, any, hardware differs", kAny, same,
       [](DecisionInput& in) {
         // Nothing that could be read matches, but the unread product id is bound too. The verdict
         // must say so instead of claiming another machine.
         in.host.product_id.reset();
         in.host.hardware_addresses = {kOtherMac};
       },
       Verdict::kIdentityUnreadable},
      {"unreadable product id not bound", kAll,
       [](Licence& l) { l.identity.product_id.reset(); },
       [](DecisionInput& in) { in.host.product_id.reset(); }, Verdict::kValid},
      {"hardware swapped, any", kAny, same,
       [](DecisionInput& in) { in.host.hardware_addresses = {kOtherMac}; },
       Verdict::kValid},
      {"hardware swapped, all", kAll, same,
       [](DecisionInput& in) { in.host.hardware_addresses = {kOtherMac}; },
       Verdict::kOtherMachine, kBoundHardwareAddress},
      {"no hardware address at all, all", kAll, same,
       [](DecisionInput& in) { in.host.hardware_addresses.clear(); },
       Verdict::kOtherMachine, kBoundHardwareAddress},
      {"bound address second of two, all", kAll, same,
       [](DecisionInput& in) {
         // The bound address is not the first one, so each address of the host has to be
         // considered.
         in.host.hardware_addresses = {kOtherMac, kMac};
       },
       Verdict::kValid},
      {"same hardware, other product id, any", kAny, same,
       [](DecisionInput& in) { in.host.product_id = kOtherUuid; },
       Verdict::kValid},
      {"same hardware, other product id, all", kAll, same,
       [](DecisionInput& in) { in.host.product_id = kOtherUuid; },
       Verdict::kOtherMachine, kBoundProductId},
      {"both differ, any", kAny, same,
       [](DecisionInput& in) {
         // Under kAny a single match is enough, so both elements must differ before the machine is
         // refused, and then both bits are set.
         in.host.product_id = kOtherUuid;
         in.host.hardware_addresses = {kOtherMac};
       },
       Verdict::kOtherMachine, kBoundProductId | kBoundHardwareAddress},
      {"hardware only, differs", kAny,
       [](Licence& l) { l.identity.product_id.reset(); },
       [](DecisionInput& in) { in.host.hardware_addresses = {kOtherMac}; },
       Verdict::kOtherMachine, kBoundHardwareAddress},
      {"element differs in case", kAll, same,
       [](DecisionInput& in) {
         // The same digits as kUuid in capitals. They count as another product id, because the
         // text is compared as it was read.
         in.host.product_id = "4C4C4544-0042-3510-8053-B7C04F4E3232";
       },
       Verdict::kOtherMachine, kBoundProductId},
  };
  for (const Case& c : cases) {
    Licence licence = Bound(c.match);
    c.licence(licence);
    DecisionInput in;
    in.host.product_id = kUuid;
    in.host.hardware_addresses = {kMac};
    in.now = kNow;
    in.product = "Tarn Studio";
    in.features = wanted;
    // The host edit runs last, because the lines above would otherwise overwrite what it changed.
    c.host(in);
    Decision d = Decide(licence, in);
    // Compared by name, which makes a failure print words instead of enum numbers.
    EXPECT_EQ(VerdictName(d.verdict), VerdictName(c.verdict)) << c.what;
    EXPECT_EQ(d.differing, c.differing) << c.what;
    if (c.verdict == Verdict::kMissingFeature) {
      EXPECT_EQ(d.missing_features, (std::vector<std::string>{"cloud", "api"}));
    }
  }
  // The names come out in a fixed order, product id first, whatever the order in which the bits
  // were combined.
  EXPECT_EQ(BoundElementNames(kBoundProductId | kBoundHardwareAddress),
            (std::vector<std::string_view>{"product_id", "hardware_address"}));
}

// The matched mask is filled for refusals as well as for valid licences: "product only, all" is
// another machine, yet the product bit is set.
TEST(VerdictTest, NamesTheElementsThatMatched) {
  struct Case {
    const char* what;
    MatchPolicy match;
    std::optional<std::string> product_id;
    std::vector<std::string> addresses;
    Verdict verdict;
    unsigned matched;
  };
  const unsigned kBoth = kBoundProductId | kBoundHardwareAddress;
  const std::vector<Case> cases = {
      {"both, any", MatchPolicy::kAny, kUuid, {kMac}, Verdict::kValid, kBoth},
      {"both, all", MatchPolicy::kAll, kUuid, {kMac}, Verdict::kValid, kBoth},
      {"hardware only, product unreadable",
       MatchPolicy::kAny,
       std::nullopt,
       {kMac},
       Verdict::kValid,
       kBoundHardwareAddress},
      {"product only, any",
       MatchPolicy::kAny,
       kUuid,
       {kOtherMac},
       Verdict::kValid,
       kBoundProductId},
      {"product only, all",
       MatchPolicy::kAll,
       kUuid,
       {kOtherMac},
       Verdict::kOtherMachine,
       kBoundProductId},
      {"hardware only, all",
       MatchPolicy::kAll,
       kOtherUuid,
       {kOtherMac, kMac},
       Verdict::kOtherMachine,
       kBoundHardwareAddress},
      {"none",
       MatchPolicy::kAny,
       kOtherUuid,
       {kOtherMac},
       Verdict::kOtherMachine,
       0},
  };
  for (const Case& c : cases) {
    // Features, revocations and latest_seen keep their defaults, so only the policy and the host's
    // elements vary between rows.
    DecisionInput in;
    in.host.product_id = c.product_id;
    in.host.hardware_addresses = c.addresses;
    in.now = kNow;
    in.product = "Tarn Studio";
    Decision d = Decide(Bound(c.match), in);
    EXPECT_EQ(VerdictName(d.verdict), VerdictName(c.verdict)) << c.what;
    EXPECT_EQ(d.matched, c.matched) << c.what;
  }
}

}  // namespace
}  // namespace tarn::licence
