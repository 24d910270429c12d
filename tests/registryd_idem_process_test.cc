// What a write's Idempotency-Key costs the store, as the daemon's clients
// see it: the real daemon on loopback over either store, curl as client.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/registryd_fixture.h"
#include "tests/util/pg_server.h"
#include "tests/util/test_util.h"

namespace tarn::testing {
namespace {

class RegistrydIdemTest : public RegistrydTest {
 protected:
  // The bytes the store's rows take: SQLite's pages in use, PostgreSQL's
  // tables with their indexes and TOAST.
  int64_t StoreBytes() {
    std::string out;
    if (GetParam() == Kind::kSqlite) {
      Ran ran =
          RunProgram({"/usr/bin/sqlite3", db_,
                      "SELECT (c.page_count - f.freelist_count) * s.page_size"
                      " FROM pragma_page_count c, pragma_freelist_count f,"
                      " pragma_page_size s"},
                     "", ChildEnvironment({}));
      EXPECT_EQ(ran.status, 0) << ran.err;
      out = ran.out;
    } else {
      auto ran = Server().Psql(
          db_.substr(db_.rfind('/') + 1),
          "SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c"
          " JOIN pg_namespace n ON n.oid = c.relnamespace"
          " WHERE c.relkind = 'r' AND n.nspname = current_schema()");
      EXPECT_TRUE(ran) << ran.error();
      out = ran.value_or("");
    }
    return std::atoll(out.c_str());
  }
};

// The enrolment of a fleet of `lines` machines, one a line.
std::string FleetLines(unsigned lines) {
  std::string body;
  for (unsigned i = 0; i < lines; ++i) {
    body += FleetLabel(i) + " " + Seal(FleetPlain(i), i) + "\n";
  }
  return body;
}

// A fleet of 1,000 machines enrolled again and again, as its hosts report
// in: 100 times without a key, then 100 times each with a key of its own.
// The kept answers add at most a quarter to what the enrolments' rows take
// (twice would hold even for answers kept as they are: 1.97 on SQLite).
TEST_P(RegistrydIdemTest, KeptAnswersAddLittleToTheGrowthOfTheStore) {
  constexpr unsigned kRequests = 100;
  const std::string bot = Token("bot", "enroll");
  auto daemon = Start();
  const Call plain{"POST", "/v1/enroll", bot, "text/plain", FleetLines(1000)};
  auto enrol = [&](std::vector<std::string> headers) {
    Call call = plain;
    call.headers = std::move(headers);
    Http answer = daemon->Request(call);
    ASSERT_EQ(answer.status, 200) << answer.body;
  };
  ASSERT_NO_FATAL_FAILURE(enrol({}));
  const int64_t before = StoreBytes();
  for (unsigned n = 0; n < kRequests; ++n) ASSERT_NO_FATAL_FAILURE(enrol({}));
  const int64_t unkeyed = StoreBytes();
  for (unsigned n = 0; n < kRequests; ++n) {
    ASSERT_NO_FATAL_FAILURE(
        enrol({"Idempotency-Key: report-" + std::to_string(n)}));
  }
  const int64_t keyed = StoreBytes();
  std::printf("store growth: %lld bytes without keys, %lld with\n",
              static_cast<long long>(unkeyed - before),
              static_cast<long long>(keyed - unkeyed));
  EXPECT_LE(keyed - unkeyed, (unkeyed - before) * 5 / 4);
}

TARN_BOTH_STORES(RegistrydIdemTest);

}  // namespace
}  // namespace tarn::testing
