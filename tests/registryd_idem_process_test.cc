// What a write's Idempotency-Key costs the store, and what its retries get
// past a token's cap, as the daemon's clients see it: the real daemon on
// loopback over either store, curl as client.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/registryd_fixture.h"
#include "tests/util/pg_server.h"
#include "tests/util/test_util.h"

namespace tarn::testing {
namespace {

class RegistrydIdemTest : public RegistrydTest {
 protected:
  // What `sql` prints, run on the store by its own client.
  std::string Sql(const std::string& sql) {
    if (GetParam() == Kind::kSqlite) {
      Ran ran =
          RunProgram({"/usr/bin/sqlite3", db_, sql}, "", ChildEnvironment({}));
      EXPECT_EQ(ran.status, 0) << ran.err;
      return ran.out;
    }
    auto ran = Server().Psql(db_.substr(db_.rfind('/') + 1), sql);
    EXPECT_TRUE(ran) << ran.error();
    return ran.value_or("");
  }

  // The bytes the store's rows take: SQLite's pages in use, PostgreSQL's
  // tables with their indexes and TOAST.
  int64_t StoreBytes() {
    return std::atoll(
        Sql(GetParam() == Kind::kSqlite
                ? "SELECT (c.page_count - f.freelist_count) * s.page_size"
                  " FROM pragma_page_count c, pragma_freelist_count f,"
                  " pragma_page_size s"
                : "SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c"
                  " JOIN pg_namespace n ON n.oid = c.relnamespace"
                  " WHERE c.relkind = 'r' AND n.nspname = current_schema()")
            .c_str());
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

// Under a cap of 1 KiB a few answers are kept: the newest is replayed byte
// for byte, those dropped are not. Their keys still tell a retry from
// another request: an enrolment is done again (its machine is seen), a
// licence is not issued twice.
TEST_P(RegistrydIdemTest,
       ARetryWhoseAnswerWasDroppedIsDoneAgainOnlyIfHarmless) {
  const std::string all = Token("desk", "enroll,licence");
  auto daemon =
      Start({"--signing-key", SigningKey(), "--idempotency-cap", "1"});
  const Call licence{"POST",
                     "/v1/licences",
                     all,
                     "application/json",
                     R"({"label":"host-0","product":"Atlas","perpetual":true})",
                     {"Idempotency-Key: licence"}};
  auto enrol = [&](unsigned i) {
    return Call{"POST",
                "/v1/enroll",
                all,
                "text/plain",
                FleetLabel(i) + " " + Seal(FleetPlain(i), i) + "\n",
                {"Idempotency-Key: enrol-" + std::to_string(i)}};
  };
  ASSERT_EQ(daemon->Request(enrol(0)).status, 200);
  ASSERT_EQ(daemon->Request(licence).status, 201);
  Http newest;
  for (unsigned i = 1; i <= 6; ++i) newest = daemon->Request(enrol(i));
  ASSERT_EQ(newest.status, 200) << newest.body;

  Http replayed = daemon->Request(enrol(6));
  EXPECT_EQ(replayed.status, 200);
  EXPECT_EQ(replayed.body, newest.body);
  EXPECT_EQ(replayed.Header("content-type"), newest.Header("content-type"));
  EXPECT_EQ(replayed.Header("idempotent-replayed"), "true");

  Http redone = daemon->Request(enrol(0));
  EXPECT_EQ(redone.status, 200) << redone.body;
  EXPECT_EQ(redone.Header("idempotent-replayed"), "");
  EXPECT_EQ(redone.json()["results"][0]["verdict"], "seen");

  Http refused = daemon->Request(licence);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.json()["error"]["code"], "idempotency_answer_dropped");
  Ran licences = Registry({"licence", "list"});
  EXPECT_EQ(licences.status, 0) << licences.err;
  EXPECT_EQ(std::count(licences.out.begin(), licences.out.end(), '\n'), 1)
      << licences.out;
  // Another request under the key is refused as ever.
  Call changed = licence;
  changed.body = R"({"label":"host-1","product":"Atlas","perpetual":true})";
  Http reused = daemon->Request(changed);
  EXPECT_EQ(reused.status, 422) << reused.body;
  EXPECT_EQ(reused.json()["error"]["code"], "idempotency_key_reused");
}

// SHA-256 of `text`, in hex.
std::string Sha256Hex(const std::string& text) {
  Ran ran = RunProgram({"/usr/bin/openssl", "dgst", "-sha256", "-r"}, text,
                       ChildEnvironment({}));
  EXPECT_EQ(ran.status, 0) << ran.err;
  return ran.out.substr(0, 64);
}

// A store of the schema before answers were deflated, with an answer kept
// as it was then, is migrated by the daemon: the retry still gets that
// answer, its header with it, and new answers are kept beside it.
TEST_P(RegistrydIdemTest, AnAnswerKeptBeforeTheMigrationIsStillReplayed) {
  const std::string bot = Token("bot", "enroll");
  const bool sqlite = GetParam() == Kind::kSqlite;
  Sql(std::string("DROP INDEX idempotency_kept;"
                  " ALTER TABLE idempotency DROP COLUMN answer_form;"
                  " ALTER TABLE idempotency DROP COLUMN kept_order;") +
      (sqlite ? "PRAGMA user_version = 5"
              : "UPDATE tarn_registry_schema SET version = 6"));
  const Call old{"POST",
                 "/v1/enroll",
                 bot,
                 "text/plain",
                 FleetLabel(0) + " " + Seal(FleetPlain(0), 0) + "\n",
                 {"Idempotency-Key: before"}};
  char now[32];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&t, &tm));
  const std::string kept = "X-Kept: before\n\n{\"kept\":\"before\"}";
  auto blob = [&](const std::string& hex) {
    return sqlite ? "X'" + hex + "'" : "decode('" + hex + "', 'hex')";
  };
  std::string kept_hex;
  for (unsigned char c : kept) {
    static constexpr char kHex[] = "0123456789abcdef";
    kept_hex += {kHex[c >> 4], kHex[c & 15]};
  }
  Sql("INSERT INTO idempotency (token_name, idempotency_key, body_digest,"
      " created_at, status, response) VALUES ('bot', 'before', " +
      blob(Sha256Hex("POST /v1/enroll\ntext/plain\n" + *old.body)) + ", '" +
      now + "', 200, " + blob(kept_hex) + ")");

  auto daemon = Start();
  Http replayed = daemon->Request(old);
  EXPECT_EQ(replayed.status, 200) << replayed.body;
  EXPECT_EQ(replayed.body, R"({"kept":"before"})");
  EXPECT_EQ(replayed.Header("x-kept"), "before");
  EXPECT_EQ(replayed.Header("idempotent-replayed"), "true");
  Call later = old;
  later.headers = {"Idempotency-Key: after"};
  Http first = daemon->Request(later);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(daemon->Request(later).body, first.body);
  EXPECT_EQ(daemon->Request(old).body, R"({"kept":"before"})");
}

TARN_BOTH_STORES(RegistrydIdemTest);

}  // namespace
}  // namespace tarn::testing
