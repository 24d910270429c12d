// The daemon's bounds on its store, as a client and an operator see them:
// a store held by another (an SQLite file locked, a PostgreSQL backend
// stopped) answered 503 with Retry-After within --store-timeout, SIGTERM
// ending the daemon within 10 s whatever the store does and the write under
// way whole or not at all, a full disk shown by /healthz, and loops idle
// over a PostgreSQL restart reading again on their first request.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "tests/registryd_fixture.h"
#include "utils/base/scoped.h"

namespace tarn::testing {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The number of the one query psql printed (-A -t), or -1.
long Number(const std::expected<std::string, std::string>& out) {
  return out ? std::atol(out->c_str()) : -1;
}

// Enrols machine 1, 2 or 3 (each its own product id and address) as
// `label`.
Call Enroll(const std::string& token, const std::string& label, int machine) {
  static constexpr const char* kUuids[] = {kUuid1, kUuid2, kUuid3};
  static constexpr const char* kMacs[] = {kMac1, kMac2, kMac3};
  const auto seed = static_cast<uint32_t>(machine);
  return {"POST", "/v1/enroll", token, "application/json",
          EnrollBody(label, Seal(Plain(kUuids[machine - 1], kMacs[machine - 1]),
                                 seed))};
}

// The database a FreshPgDatabase URI names.
std::string DatabaseOf(const std::string& uri) {
  const std::string path = uri.substr(uri.rfind('/') + 1);
  return path.substr(0, path.find('?'));
}

// What holds the store for another, until it goes: an SQLite file held by
// another process in BEGIN EXCLUSIVE, or the daemon's one PostgreSQL backend
// stopped with SIGSTOP (and let go on again when this goes).
class Hold {
 public:
  Hold(Kind kind, const std::string& db) : kind_(kind), db_(db) {}
  ~Hold() { Release(); }

  // False when the hold could not be taken.
  bool Take() {
    if (kind_ == Kind::kSqlite) {
      const std::string script =
          "import sqlite3, sys, time\n"
          "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
          "c.execute('BEGIN EXCLUSIVE')\n"
          "print('held', flush=True)\n"
          "time.sleep(120)\n";
      locker_ = StartChild({"/usr/bin/python3", "-c", script, db_},
                           ChildEnvironment({}), "/dev/null",
                           out_.path() + "/out", out_.path() + "/err");
      for (int i = 0; i < 200; ++i) {
        if (ReadFile(out_.path() + "/out").starts_with("held")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      return false;
    }
    const auto pid = Server().Psql(
        DatabaseOf(db_),
        "SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
        " AND application_name = 'tarn_machine_registry'");
    backend_ = static_cast<pid_t>(Number(pid));
    return backend_ > 0 && ::kill(backend_, SIGSTOP) == 0;
  }

  void Release() {
    if (locker_ > 0) {
      ::kill(locker_, SIGKILL);
      WaitChild(locker_);
      locker_ = -1;
    }
    if (backend_ > 0) {
      ::kill(backend_, SIGCONT);
      backend_ = -1;
    }
  }

 private:
  Kind kind_;
  std::string db_;
  ScratchDir out_;
  pid_t locker_ = -1;
  pid_t backend_ = -1;
};

class BoundsTest : public RegistrydTest {
 protected:
  // Machines and audit rows in the store, read past the daemon.
  std::pair<long, long> Rows() {
    const std::string sql =
        "SELECT (SELECT count(*) FROM machines) || ' ' ||"
        " (SELECT count(*) FROM audit)";
    std::string out;
    if (GetParam() == Kind::kSqlite) {
      Ran ran =
          RunProgram({"/usr/bin/python3", "-c",
                      "import sqlite3, sys\n"
                      "print(sqlite3.connect(sys.argv[1]).execute(sys.argv[2])"
                      ".fetchone()[0])",
                      db_, sql},
                     "", ChildEnvironment({}));
      out = ran.out;
    } else {
      out = Server().Psql(DatabaseOf(db_), sql).value_or("");
    }
    long machines = -1, audit = -1;
    std::sscanf(out.c_str(), "%ld %ld", &machines, &audit);
    return {machines, audit};
  }
};

// One loop, so that on PostgreSQL the daemon has one backend to stop.
TEST_P(BoundsTest, AHeldStoreIs503WithinTheBoundThenServesAgain) {
  const std::string writer = Token("writer", "enroll,read");
  auto daemon = Start({"--threads", "1", "--store-timeout", "2"});
  ASSERT_EQ(daemon->Request({"GET", "/healthz"}).status, 200);
  Hold hold(GetParam(), db_);
  ASSERT_TRUE(hold.Take()) << daemon->log();

  const auto start = Clock::now();
  Http held = daemon->Request(Enroll(writer, "web-01", 1));
  const double waited = SecondsSince(start);
  EXPECT_EQ(held.status, 503) << held.body << daemon->log();
  EXPECT_EQ(held.Header("retry-after"), "1");
  EXPECT_EQ(held.body.find("SQLITE"), std::string::npos) << held.body;
  EXPECT_EQ(held.body.find("PostgreSQL"), std::string::npos) << held.body;
  // The bound is 2 s; well short of the minute the tool waits.
  EXPECT_GE(waited, 1.5);
  EXPECT_LT(waited, 8.0);

  hold.Release();
  Http again = daemon->Request(Enroll(writer, "web-01", 1));
  EXPECT_EQ(again.status, 200) << again.body << daemon->log();
  EXPECT_EQ(daemon->Term(), 0);
}

// A bound far past the drain's: only the cancel ends the write in time.
TEST_P(BoundsTest, SigtermMidWriteEndsWithin10sAndTheWriteIsWholeOrNone) {
  const std::string writer = Token("writer", "enroll");
  auto daemon = Start({"--threads", "1", "--store-timeout", "60"});
  ASSERT_EQ(daemon->Request(Enroll(writer, "web-01", 1)).status, 200);
  const auto before = Rows();
  Hold hold(GetParam(), db_);
  ASSERT_TRUE(hold.Take()) << daemon->log();

  auto write = std::async(std::launch::async, [&] {
    return daemon->Request(Enroll(writer, "web-02", 2)).status;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const auto start = Clock::now();
  EXPECT_EQ(daemon->Term(), 0);
  EXPECT_LT(SecondsSince(start), 10.0);
  const int status = write.get();
  EXPECT_TRUE(status == 503 || status == 0) << status;

  hold.Release();
  // The backend, let go on, finds its client gone and undoes its
  // transaction; until it has, its rows are not seen either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto after = Rows();
  // Answered 503, the write was not made, and is not made later.
  if (status == 503) EXPECT_EQ(after, before);
  EXPECT_TRUE(after == before ||
              (after.first == before.first + 1 && after.second > before.second))
      << before.first << "/" << before.second << " then " << after.first << "/"
      << after.second;
}

// Writes the registry refuses on their own bytes are refused at once while
// another holds the writers' lock: no lock is waited for on their account.
TEST_P(BoundsTest, BadWritesAreRefusedAtOnceWhileTheWriteLockIsHeld) {
  const std::string desk = Token("desk", "enroll,licence");
  const std::string signing = SigningKey();
  auto daemon = Start({"--store-timeout", "3", "--signing-key", signing});
  ASSERT_EQ(daemon->Request(Enroll(desk, "web-01", 1)).status, 200);
  // SQLite: another process's BEGIN EXCLUSIVE. PostgreSQL: the lock every
  // write takes first, held by another session; reads go on in both.
  std::future<std::expected<std::string, std::string>> pg_lock;
  Hold hold(GetParam(), db_);
  if (GetParam() == Kind::kSqlite) {
    ASSERT_TRUE(hold.Take());
  } else {
    pg_lock = std::async(std::launch::async, [&] {
      return Server().Psql(DatabaseOf(db_),
                           "BEGIN; LOCK TABLE tarn_registry_schema IN "
                           "EXCLUSIVE MODE; SELECT pg_sleep(6); COMMIT");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  struct Case {
    Call call;
    int status;
  };
  const Case cases[] = {
      {{"POST", "/v1/enroll", desk, "application/json", "not json"}, 400},
      {{"POST", "/v1/licences", desk, "application/json",
        R"({"label":"web-01","product":"Atlas"})"},
       422},
      {{"POST", "/v1/licences/" + std::string(32, 'A') + "/revoke", desk}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.path);
    const auto start = Clock::now();
    EXPECT_EQ(daemon->Request(c.call).status, c.status);
    EXPECT_LT(SecondsSince(start), 2.0);
  }
  // The lock was held all along: a good write waits for it.
  EXPECT_EQ(daemon->Request(Enroll(desk, "web-02", 2)).status, 503);
  hold.Release();
  if (pg_lock.valid()) pg_lock.get();
}

TARN_BOTH_STORES(BoundsTest);

class BoundsPgTest : public BoundsTest {};

// The write waits on a table another session locked, its statements sent
// and not yet answered: SIGTERM answers it 503, and once the lock goes the
// server must find no COMMIT to run.
TEST_P(BoundsPgTest, AWriteAnswered503IsNotCommittedOnceTheLockGoes) {
  const std::string writer = Token("writer", "enroll");
  auto daemon = Start({"--threads", "1", "--store-timeout", "60"});
  ASSERT_EQ(daemon->Request(Enroll(writer, "web-01", 1)).status, 200);
  const auto before = Rows();
  auto locker = std::async(std::launch::async, [&] {
    return Server().Psql(DatabaseOf(db_),
                         "BEGIN; LOCK TABLE audit IN ACCESS EXCLUSIVE MODE;"
                         " SELECT pg_sleep(8); COMMIT");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto write = std::async(std::launch::async, [&] {
    return daemon->Request(Enroll(writer, "web-02", 2)).status;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(daemon->Term(), 0);
  EXPECT_EQ(write.get(), 503);
  locker.get();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Rows(), before);
}

INSTANTIATE_TEST_SUITE_P(Pg, BoundsPgTest, ::testing::Values(Kind::kPostgres),
                         [](const auto&) { return std::string("Pg"); });

// The SQLite store on a small tmpfs of a mount namespace of this test's
// thread (the daemon and the tool, started from it, see it too).
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = scratch_.path() + "/disk";
    ASSERT_EQ(::mkdir(disk_.c_str(), 0700), 0);
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=2m,mode=0700"),
              0)
        << std::strerror(errno);
    mounted_ = true;
    db_ = disk_ + "/machines.db";
    key_ = scratch_.Write("machine_id.key", kTestKey);
  }
  void TearDown() override {
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }

  std::string Token(const std::string& name, const std::string& scopes) {
    Ran ran = RunProgram({TARN_REGISTRY_PATH, "--db", db_, "token", "add", name,
                          "--scope", scopes},
                         "", Environment({}, key_));
    EXPECT_EQ(ran.status, 0) << ran.err;
    return std::string(utils::Trim(ran.out));
  }

  // Writes the disk full.
  void Fill() {
    const std::string fill = disk_ + "/fill";
    const int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void Free() { ::unlink((disk_ + "/fill").c_str()); }

  ScratchDir scratch_;
  std::string disk_, db_, key_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, WritesAre503AndHealthSaysDegradedUntilSpaceIsFreed) {
  const std::string writer = Token("writer", "enroll");
  Daemon daemon({"--db", db_, "--key-file", key_, "--listen", "127.0.0.1:0",
                 "--threads", "1"},
                key_);
  ASSERT_NE(daemon.port(), 0) << daemon.log();
  ASSERT_EQ(daemon.Request(Enroll(writer, "web-01", 1)).status, 200);
  const Http healthy = daemon.Request({"GET", "/healthz"});
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, "{\"status\":\"ok\"}\n");

  Fill();
  // Every write of a full disk fails alike, for this machine or another.
  for (int machine : {2, 3}) {
    Http full = daemon.Request(
        Enroll(writer, "web-0" + std::to_string(machine), machine));
    EXPECT_EQ(full.status, 503) << full.body << daemon.log();
    EXPECT_EQ(full.Header("retry-after"), "1");
  }
  Http degraded = daemon.Request({"GET", "/healthz"});
  EXPECT_EQ(degraded.status, 503) << degraded.body << daemon.log();
  EXPECT_EQ(degraded.body, "{\"status\":\"degraded\",\"writes\":false}\n");
  EXPECT_EQ(degraded.Header("retry-after"), "1");

  // No write comes to show the space freed: /healthz finds it itself.
  Free();
  const Http back = daemon.Request({"GET", "/healthz"});
  EXPECT_EQ(back.status, 200) << back.body << daemon.log();
  EXPECT_EQ(back.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(daemon.Request(Enroll(writer, "web-02", 2)).status, 200);
}

class RestartTest : public RegistrydTest {};

// The statuses of `requests` sent on connections all open at once: the
// daemon gives each to the loop with the fewest, so that N connections
// reach N loops.
std::vector<int> StatusesAtOnce(int port,
                                const std::vector<std::string>& requests) {
  std::vector<utils::ScopedFd> sockets;
  for (size_t i = 0; i < requests.size(); ++i) {
    utils::ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    sockets.push_back(std::move(fd));
  }
  std::vector<int> statuses;
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string& request = requests[i];
    (void)!::write(sockets[i].get(), request.data(), request.size());
    std::string answer;
    char buffer[4096];
    for (ssize_t n;
         (n = ::read(sockets[i].get(), buffer, sizeof buffer)) > 0;) {
      answer.append(buffer, static_cast<size_t>(n));
    }
    statuses.push_back(
        answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0);
  }
  return statuses;
}

// Every loop holds a connection from before the restart; each is found dead
// on its loop's first request after, which reads on a new one.
TEST_P(RestartTest, IdleLoopsAnswerTheirFirstReadAfterARestart) {
  const std::string writer = Token("writer", "enroll,read");
  auto daemon = Start({"--threads", "4"});
  ASSERT_EQ(daemon->Request(Enroll(writer, "web-01", 1)).status, 200);
  // Two of each read: the token's (GET /v1/machines) and /healthz's own.
  const std::string machine =
      "GET /v1/machines/web-01 HTTP/1.1\r\nHost: registry\r\n"
      "Authorization: Bearer " +
      writer + "\r\nConnection: close\r\n\r\n";
  const std::string health =
      "GET /healthz HTTP/1.1\r\nHost: registry\r\nConnection: close\r\n\r\n";
  const std::vector<std::string> reads = {machine, health, machine, health};
  EXPECT_EQ(StatusesAtOnce(daemon->port(), reads),
            std::vector<int>({200, 200, 200, 200}));
  const auto backends = Server().Psql(
      DatabaseOf(db_),
      "SELECT count(*) FROM pg_stat_activity WHERE datname = "
      "current_database() AND application_name = 'tarn_machine_registry'");
  ASSERT_EQ(Number(backends), 4);

  Server().Kill();
  ASSERT_TRUE(Server().Restart());
  // Past the token cache's second: the token is read from the store again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(StatusesAtOnce(daemon->port(), reads),
            std::vector<int>({200, 200, 200, 200}))
      << daemon->log();
}
INSTANTIATE_TEST_SUITE_P(Pg, RestartTest, ::testing::Values(Kind::kPostgres),
                         [](const auto&) { return std::string("Pg"); });

}  // namespace
}  // namespace tarn::testing
