// The daemon's request bodies as an unauthenticated client meets them:
// refused on the head before a byte of the body is read, held to a budget
// across the daemon, and the memory of a burst given back.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/registryd_fixture.h"

namespace tarn::testing {
namespace {

class BodiesTest : public RegistrydTest {};

// What a client of registryd_bodies_clients.py saw.
Json Client(std::vector<std::string> args) {
  return PythonClient("registryd_bodies_clients.py", std::move(args));
}

TEST_P(BodiesTest, TheTokenIsJudgedOnTheHeadBeforeTheBodyIsRead) {
  const std::string checker = Token("checker", "check");
  const std::string enroller = Token("enroller", "enroll");
  auto daemon = Start();
  const std::string port = std::to_string(daemon->port());
  struct Case {
    const char* name;
    std::string token;
    int status;  // the answer to the head; 0: 100 Continue, then the body's
  };
  const Case cases[] = {
      {"no token", "", 401},
      {"a token not known", "not-a-token", 401},
      {"a token without the route's scope", enroller, 403},
      {"the route's token", checker, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json seen = Client({"expect", port, c.token, "1048576"});
    if (c.status != 0) {
      // No 100 Continue: the answer alone, and the connection closed with
      // the body never asked for.
      EXPECT_EQ(seen["statuses"], Json::array({c.status})) << seen;
      EXPECT_TRUE(seen["closed"]) << seen;
      EXPECT_EQ(seen["body_sent"], 0) << seen;
    } else {
      ASSERT_EQ(seen["statuses"].size(), 2u) << seen;
      EXPECT_EQ(seen["statuses"][0], 100) << seen;
      EXPECT_EQ(seen["statuses"][1], 200) << seen;
    }
  }
}

TEST_P(BodiesTest, ARequestJudgedOnItsHeadTakesOneRateToken) {
  const std::string checker = Token("checker", "check");
  // A burst of 2: a request charged twice would leave none.
  auto daemon = Start({"--rate-limit", "1"});
  const Http first = daemon->Request({.method = "POST",
                                      .path = "/v1/check",
                                      .token = checker,
                                      .type = "application/json",
                                      .body = R"({"codes":["A"]})"});
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("x-ratelimit-remaining"), "1") << first.headers;
}

TEST_P(BodiesTest, ABodyPastTheBudgetIs503WhileASmallOneGetsIn) {
  const std::string checker = Token("checker", "check");
  auto daemon = Start({"--max-body-memory", "1"});
  // Held half sent, it leaves 100 bytes of the MiB.
  const Json seen =
      Client({"budget", std::to_string(daemon->port()), checker, "1048476"});
  EXPECT_EQ(seen["held"], Json::array({100})) << seen;
  for (const char* refused : {"over", "chunked"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(seen[refused]["status"], 503) << seen;
    EXPECT_EQ(seen[refused]["retry_after"], "1") << seen;
    EXPECT_TRUE(seen[refused]["closed"]) << seen;
  }
  EXPECT_EQ(seen["small"]["status"], 200) << seen;
  EXPECT_EQ(seen["get"]["status"], 200) << seen;
  // The held body's bytes came back when it went: as large a one gets in
  // (and is refused for what it says).
  EXPECT_EQ(seen["after"]["status"], 400) << seen;
  // Refused before the route's token is read back for the log.
  const std::string log = daemon->log();
  EXPECT_NE(log.find(" POST - 503 "), std::string::npos) << log;
}

// The daemon's VmRSS or VmHWM, in MiB.
double MemoryMib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) {
      return std::stod(line.substr(field.size() + 1)) / 1024;
    }
  }
  ADD_FAILURE() << "no " << field << " for " << pid;
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
// ASan keeps what is freed in quarantine, and its shadow counts too: the
// figures are said, not bounded.
constexpr bool kBounded = false;
#else
constexpr bool kBounded = true;
#endif

TEST_P(BodiesTest, ABurstOfBodiesLeavesTheDaemonsMemoryBounded) {
  const std::string checker = Token("checker", "check");
  // The burst comes from one address: all of it is let in.
  auto daemon = Start(
      {"--rate-limit", "10000000", "--max-connections-per-client", "2000"});
  const std::string port = std::to_string(daemon->port());
  // The first request opens the store: its memory is the daemon's own.
  EXPECT_EQ(daemon->Request({.path = "/healthz"}).status, 200);
  const double before = MemoryMib(daemon->pid(), "VmRSS");
  constexpr double kAfterOver = 16;  // MiB kept after a burst, at most
  struct Wave {
    const char* name;
    std::string token;
    bool chunked;
    std::vector<std::string> statuses;  // those the answers may have
    double peak_over;                   // MiB over `before`, at most
  };
  const Wave waves[] = {
      // Refused on the head: no body read. "0": the close came first.
      {"no token", "", false, {"401", "0"}, 64},
      // Read up to the 64 MiB budget, the rest 503; chunked ones are cut
      // as they pass it.
      {"the route's token", checker, false, {"400", "503", "0"}, 192},
      {"the route's token, chunked", checker, true, {"400", "503", "0"}, 192},
  };
  for (const Wave& wave : waves) {
    SCOPED_TRACE(wave.name);
    std::vector<std::string> burst = {"burst", port, "1500", wave.token,
                                      "1048576"};
    if (wave.chunked) burst.push_back("chunked");
    const Json seen = Client(burst);
    const double peak = MemoryMib(daemon->pid(), "VmHWM");
    // Given back a second after the daemon went quiet.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double after = MemoryMib(daemon->pid(), "VmRSS");
    for (int i = 0; kBounded && i < 100 && after > before + kAfterOver; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after = MemoryMib(daemon->pid(), "VmRSS");
    }
    std::printf("%s: before %.1f MiB, peak %.1f MiB, after %.1f MiB; %s\n",
                wave.name, before, peak, after, seen.dump().c_str());
    for (const auto& [status, count] : seen["statuses"].items()) {
      EXPECT_NE(std::find(wave.statuses.begin(), wave.statuses.end(), status),
                wave.statuses.end())
          << seen;
    }
    EXPECT_GT(seen["statuses"].value(wave.statuses[0], 0), 0) << seen;
    if (kBounded) {
      EXPECT_LT(peak, before + wave.peak_over);
      EXPECT_LT(after, before + kAfterOver);
    }
  }
  EXPECT_EQ(daemon->Request({.path = "/healthz"}).status, 200);
}

TARN_BOTH_STORES(BodiesTest);

// ASAN_OPTIONS as the suite has it, without the check for leaks.
std::string LeakCheckOff() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (options ? options : "") +
         (options && *options ? ":" : "") + "detect_leaks=0";
}

// Under a tasks limit (the unit's TasksMax=) too low for --threads, the
// daemon says so and exits 2 rather than abort on the thread it cannot
// make. RLIMIT_NPROC binds threads of a user without privileges.
TEST(DaemonThreadsTest, AThreadItCannotMakeIsAnErrorNotACrash) {
  ScratchDir scratch;
  ::chmod(scratch.path().c_str(), 0777);
  const std::string key = scratch.Write("machine_id.key", kTestKey);
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  Ran ran = RunProgram(
      {"/usr/bin/timeout", "20", "/usr/bin/setpriv", "--reuid=65534",
       "--regid=65534", "--clear-groups", "/usr/bin/prlimit", "--nproc=4",
       TARN_REGISTRYD_PATH, "--db", scratch.path() + "/m.db", "--key-file", key,
       "--listen", "127.0.0.1:0", "--threads", "8"},
      // LeakSanitizer's check at exit needs a thread of its own, which the
      // limit refuses it too.
      "", ChildEnvironment({LeakCheckOff()}));
  EXPECT_EQ(ran.status, 2) << ran.err;
  EXPECT_NE(ran.err.find("cannot start the HTTP server's threads"),
            std::string::npos)
      << ran.err;
}

}  // namespace
}  // namespace tarn::testing
