#include "tarn_registry/licence_terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn_licence/utc_time.h"

namespace tarn::registry {
namespace {

TEST(LicenceTermsTest, ExactlyOneTerm) {
  struct Case {
    bool days, expires, perpetual;
    std::optional<TermProblem> problem;
  };
  const std::vector<Case> cases = {
      {false, false, false, TermProblem::kNoTerm},
      {true, false, false, std::nullopt},
      {false, true, false, std::nullopt},
      {false, false, true, std::nullopt},
      {true, true, false, TermProblem::kSeveralTerms},
      {true, false, true, TermProblem::kSeveralTerms},
      {true, true, true, TermProblem::kSeveralTerms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OneTermProblem(c.days, c.expires, c.perpetual), c.problem)
        << c.days << c.expires << c.perpetual;
  }
}

// What is wrong with terms is said in the words of the tool's options,
// which the daemon passes on.
TEST(LicenceTermsTest, WrongTermsAreRefusedSayingWhy) {
  const int64_t now = *licence::ParseTime("2026-12-18T12:00:00Z");
  struct Case {
    LicenceTerms terms;
    std::string error;  // the message, or its start when it ends in "..."
  };
  auto with = [](auto change) {
    LicenceTerms terms;
    terms.product = "tarn-pro";
    change(terms);
    return terms;
  };
  const std::vector<Case> cases = {
      {with([](LicenceTerms&) {}),
       "licence issue needs its term: --days N, --expires YYYY-MM-DD or "
       "--perpetual"},
      {with([](LicenceTerms& t) {
         t.days = "3";
         t.perpetual = true;
       }),
       "--days, --expires and --perpetual exclude each other"},
      {with([](LicenceTerms& t) { t.days = "0"; }),
       "--days takes a whole number of days from 1, not \"0\""},
      {with([](LicenceTerms& t) { t.days = "12345678"; }),
       "--days takes a whole number of days from 1, not \"12345678\""},
      {with([](LicenceTerms& t) { t.days = "9999999"; }),
       "the licence would end after the year 9999"},
      {with([](LicenceTerms& t) { t.expires = "2026-12-1"; }),
       "--expires takes a date, YYYY-MM-DD, not \"2026-12-1\""},
      {with([](LicenceTerms& t) { t.expires = "2026-12-17"; }),
       "the licence would already be expired (at 2026-12-17T23:59:59Z); "
       "nothing issued"},
      {with([](LicenceTerms& t) {
         t.expires = "2027-01-31";
         t.not_before = "2027-02-01";
       }),
       "the licence would end before it begins (--not-before)"},
      {with([](LicenceTerms& t) {
         t.perpetual = true;
         t.not_before = "tomorrow";
       }),
       "--not-before takes a date, YYYY-MM-DD, not \"tomorrow\""},
      {with([](LicenceTerms& t) {
         t.perpetual = true;
         t.features = {"seats=5", "seats=6"};
       }),
       "--feature \"seats\" is given twice"},
      {with([](LicenceTerms& t) {
         t.perpetual = true;
         t.features = {"=5"};
       }),
       "--feature: ..."},
      {with([](LicenceTerms& t) {
         t.perpetual = true;
         t.product = "";
       }),
       "--product: ..."},
  };
  for (const Case& c : cases) {
    auto checked = CheckTerms(c.terms, now);
    ASSERT_FALSE(checked.has_value()) << c.error;
    const std::string& message = checked.error().message;
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.error.substr(0, c.error.size() - 3)))
          << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
  }
}

TEST(LicenceTermsTest, GoodTermsMakeTheLicence) {
  const int64_t now = *licence::ParseTime("2026-12-18T12:00:00Z");
  LicenceTerms terms;
  terms.product = "tarn-pro";
  terms.days = "30";
  terms.not_before = "2027-01-01";
  terms.features = {"seats=5", "beta"};
  terms.match = Match::kAll;
  auto l = CheckTerms(terms, now);
  ASSERT_TRUE(l.has_value()) << l.error().message;
  EXPECT_EQ(l->product, "tarn-pro");
  EXPECT_EQ(l->issued_at, now);
  EXPECT_EQ(l->not_before, *licence::ParseTime("2027-01-01T00:00:00Z"));
  EXPECT_EQ(l->expires_at, *licence::ParseTime("2027-01-31T00:00:00Z"));
  EXPECT_EQ(l->match, licence::MatchPolicy::kAll);
  EXPECT_EQ(l->features,
            (std::map<std::string, std::string>{{"beta", ""}, {"seats", "5"}}));

  terms.days.reset();
  terms.not_before.reset();
  terms.expires = "2027-03-01";
  l = CheckTerms(terms, now);
  ASSERT_TRUE(l.has_value()) << l.error().message;
  EXPECT_EQ(l->not_before, now);
  EXPECT_EQ(l->expires_at, *licence::ParseTime("2027-03-01T23:59:59Z"));

  terms.expires.reset();
  terms.perpetual = true;
  l = CheckTerms(terms, now);
  ASSERT_TRUE(l.has_value()) << l.error().message;
  EXPECT_FALSE(l->expires_at.has_value());
}

}  // namespace
}  // namespace tarn::registry
