/*
 * Runs IsStoreTime over a table of good and bad times, printing the time with each mismatch so
 * that a failing row can be told from the rest.
 */
#include "tarn_registry/store_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::registry {
namespace {

TEST(StoreTimeTest, TheFormTheStoresWriteAndARealDateAndTime) {
  struct Case {
    std::string time;
    bool good;
  };
  // 2000 is a leap year and 1900 is not, being a century 400 does not divide. The rows from the
  // space separator on fail on form alone, before any number is read.
  const std::vector<Case> cases = {
      {"2026-12-17T01:02:03Z", true},    {"1970-01-01T00:00:00Z", true},
      {"2028-02-29T23:59:59Z", true},    {"2000-02-29T12:00:00Z", true},
      {"2026-01-31T00:00:00Z", true},    {"2026-12-31T00:00:00Z", true},
      {"2026-02-29T00:00:00Z", false},   {"1900-02-29T00:00:00Z", false},
      {"2026-04-31T00:00:00Z", false},   {"2026-13-01T00:00:00Z", false},
      {"2026-00-10T00:00:00Z", false},   {"2026-01-00T00:00:00Z", false},
      {"2026-01-01T24:00:00Z", false},   {"2026-01-01T23:60:00Z", false},
      {"2016-12-31T23:59:60Z", false},  // a leap second
      {"2026-01-01 00:00:00Z", false},   {"2026-01-01T00:00:00", false},
      {"2026-01-01T00:00:00z", false},   {"2026-01-01T00:00:00+00:00", false},
      {"2026-1-01T00:00:00Z", false},    {"+026-01-01T00:00:00Z", false},
      {"2026-01-01T00:00:00Z\n", false}, {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsStoreTime(c.time), c.good) << c.time;
  }
}

}  // namespace
}  // namespace tarn::registry
