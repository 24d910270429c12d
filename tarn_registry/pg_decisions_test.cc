// What the PostgreSQL connection decides without a server: the kind of a
// failure by its SQLSTATE, and the socket settings a bound gives libpq.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tarn_registry/pg_errors.h"
#include "tarn_registry/pg_wait.h"

namespace tarn::registry {
namespace {

using utils::ErrorKind;

TEST(PgDecisionsTest, EachStateHasTheKindTheDaemonAnswersBy) {
  const struct {
    const char* state;
    ErrorKind kind;
  } kCases[] = {
      {"42P01", ErrorKind::kNotFound},        // undefined_table
      {"57P01", ErrorKind::kConnectionLost},  // admin_shutdown
      {"57P03", ErrorKind::kConnectionLost},  // cannot_connect_now
      {"08006", ErrorKind::kConnectionLost},  // connection_failure
      {"57014", ErrorKind::kBusy},            // statement_timeout
      {"55P03", ErrorKind::kBusy},            // lock_timeout
      {"53300", ErrorKind::kBusy},            // too_many_connections
      {"53100", ErrorKind::kNoSpace},         // disk_full
      {"23505", ErrorKind::kFailed},          // unique_violation
      {"42601", ErrorKind::kFailed},          // syntax_error
      {"", ErrorKind::kFailed},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(KindOfState(c.state), c.kind) << c.state;
  }
}

TEST(PgDecisionsTest, ABoundSetsTheSocketsTimeouts) {
  using std::chrono::milliseconds;
  using Keys = std::vector<std::pair<std::string, std::string>>;
  const struct {
    milliseconds bound;
    const char* connect_timeout;
    Keys keepalives;
  } kCases[] = {
      // The tool's own: libpq's sockets as they are.
      {milliseconds(0), "10", {}},
      // Whole seconds, 2 at least (libpq's least).
      {milliseconds(500),
       "2",
       {{"keepalives", "1"},
        {"keepalives_idle", "2"},
        {"keepalives_interval", "1"},
        {"keepalives_count", "3"},
        {"tcp_user_timeout", "500"}}},
      {milliseconds(5001),
       "6",
       {{"keepalives", "1"},
        {"keepalives_idle", "6"},
        {"keepalives_interval", "1"},
        {"keepalives_count", "3"},
        {"tcp_user_timeout", "5001"}}},
  };
  for (const auto& c : kCases) {
    const PgSocketSettings settings = SocketSettings(c.bound);
    EXPECT_EQ(settings.connect_timeout, c.connect_timeout) << c.bound.count();
    Keys keys(settings.keepalives.begin(), settings.keepalives.end());
    EXPECT_EQ(keys, c.keepalives) << c.bound.count();
  }
}

}  // namespace
}  // namespace tarn::registry
