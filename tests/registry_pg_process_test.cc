// The registry tool on a PostgreSQL server of the test's own: processes
// racing into one database, the server stopped under a batch, passwords,
// servers that do not answer, and moving a registry between the stores.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarn_common/base64.h"
#include "tarn_common/key.h"
#include "tests/util/child_process.h"
#include "tests/util/pg_server.h"
#include "tests/util/test_util.h"
#include "utils/base/scoped.h"

namespace tarn {
namespace {

using testing::ChildEnvironment;
using testing::FedChild;
using testing::PgServer;
using testing::ReadFile;
using testing::ScratchDir;
using testing::StartChild;
using testing::WaitChild;

constexpr char kKey[] = "0123456789abcdef0123456789ABCDEF";

PgServer& Server() { return testing::SharedPgOrAbort(); }

std::string Count(const std::string& uri, const std::string& sql) {
  auto out = Server().Psql(uri.substr(uri.rfind('/') + 1), sql);
  EXPECT_TRUE(out.has_value()) << out.error();
  return out ? *out : "";
}

// The code a host with these elements prints, sealed as tarn_machine_id
// seals it.
std::string CodeOf(int machine) {
  const std::string n = std::to_string(100000 + machine);
  return Base64Encode(testing::KeyFrom(kKey),
                      "4c4c4544-0042-3510-8053-" + n + "000000^00:1a:2b:0" +
                          n.substr(1, 1) + ":" + n.substr(2, 2) + ":" +
                          n.substr(4, 2) + "^10.0.0.2^203.0.113.7\n");
}

struct Process {
  pid_t pid = -1;
  std::string out_path, err_path;
};

struct Ran {
  int status = -1;
  std::string out, err;
};

// Starts the tool with `args`, standard input from `in_path`, and the
// environment ChildEnvironment of a home in `dir` and `env`.
Process Start(const ScratchDir& dir, const std::string& name,
              std::vector<std::string> args, const std::string& in_path,
              const std::vector<std::string>& env = {}, int seconds = 0) {
  Process p;
  p.out_path = dir.path() + "/" + name + ".out";
  p.err_path = dir.path() + "/" + name + ".err";
  args.insert(args.begin(), TARN_REGISTRY_PATH);
  if (seconds > 0) {
    args.insert(args.begin(), {"/usr/bin/timeout", std::to_string(seconds)});
  }
  std::vector<std::string> environment = {"HOME=" + dir.path()};
  environment.insert(environment.end(), env.begin(), env.end());
  p.pid = StartChild(args, ChildEnvironment(environment), in_path, p.out_path,
                     p.err_path);
  return p;
}

Ran Wait(const Process& p) {
  Ran ran;
  ran.status = WaitChild(p.pid).status;
  if (ran.status < 0) return ran;
  ran.out = ReadFile(p.out_path);
  ran.err = ReadFile(p.err_path);
  return ran;
}

// `seconds`: killed after that long (status 124), when not 0.
Ran RunTool(const std::vector<std::string>& args, const std::string& input,
            const std::vector<std::string>& env = {}, int seconds = 0) {
  ScratchDir dir;
  return Wait(Start(dir, "run", args, dir.Write("in", input), env, seconds));
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class RegistryPgTest : public ::testing::Test {
 protected:
  RegistryPgTest() : key_(dir_.Write("machine_id.key", kKey)) {}
  ScratchDir dir_;
  std::string key_;
};

// Four processes, each enrolling its own labels for a run of machines that
// overlaps its neighbours' by half: every machine is recorded once, under
// the label of whichever process came first, and the other one hears
// "conflict".
TEST_F(RegistryPgTest, FourProcessesRacingOnOverlappingMachines) {
  constexpr int kProcesses = 4, kPerProcess = 2400, kStep = kPerProcess / 2;
  constexpr int kMachines = kStep * (kProcesses + 1);
  constexpr int kChunk = 50;
  ::signal(SIGPIPE, SIG_IGN);
  const std::string sqlite = dir_.path() + "/race.db";
  for (const std::string& db : {testing::FreshPgDatabase(), sqlite}) {
    SCOPED_TRACE(db);
    std::vector<Process> running;
    std::vector<std::thread> feeders;
    for (int p = 0; p < kProcesses; ++p) {
      std::vector<std::string> chunks(1);
      for (int i = p * kStep; i < p * kStep + kPerProcess; ++i) {
        if (i % kChunk == 0) chunks.emplace_back();
        chunks.back() += "p" + std::to_string(p) + "-" + std::to_string(i) +
                         " " + CodeOf(i) + "\n";
      }
      // Through a pipe in small pieces, as a collection brings them in: each
      // piece is a batch of its own, so the writers take turns.
      const std::string name =
          "race" + std::to_string(db == sqlite) + std::to_string(p);
      const std::string fifo = dir_.path() + "/" + name;
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      feeders.emplace_back([fifo, chunks] {
        utils::ScopedFd out(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
        for (const std::string& chunk : chunks) {
          if (::write(out.get(), chunk.data(), chunk.size()) < 0) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      running.push_back(
          Start(dir_, name,
                {"--db", db, "--key-file", key_, "--json", "enroll"}, fifo));
    }
    for (std::thread& feeder : feeders) feeder.join();
    std::map<int, int> recorded;  // machine -> processes that recorded it
    size_t conflicts = 0;
    for (int p = 0; p < kProcesses; ++p) {
      Ran ran = Wait(running[p]);
      EXPECT_EQ(ran.err, "");
      const size_t conflicts_before = conflicts;
      std::istringstream lines(ran.out);
      size_t verdicts = 0;
      for (std::string line; std::getline(lines, line); ++verdicts) {
        const size_t at = line.find("\"label\":\"p");
        ASSERT_NE(at, std::string::npos) << line;
        const int machine = std::stoi(line.substr(line.find('-', at) + 1));
        if (line.find("\"verdict\":\"new\"") != std::string::npos) {
          ++recorded[machine];
        } else {
          EXPECT_NE(line.find("\"verdict\":\"conflict\""), std::string::npos)
              << line;
          ++conflicts;
        }
      }
      EXPECT_EQ(verdicts, static_cast<size_t>(kPerProcess));
      EXPECT_EQ(ran.status, conflicts > conflicts_before ? 1 : 0);
    }
    EXPECT_EQ(recorded.size(), static_cast<size_t>(kMachines));
    for (const auto& [machine, times] : recorded) {
      ASSERT_EQ(times, 1) << "machine " << machine;
    }
    EXPECT_EQ(conflicts,
              static_cast<size_t>(kProcesses * kPerProcess - kMachines));
    Ran list = RunTool({"--db", db, "--json", "list"}, "");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(Occurrences(list.out, "\n"), static_cast<size_t>(kMachines))
        << list.err;
  }
}

// A writer handed a code and an empty line in one go, and then nothing:
// its batch ends there, so a second writer does not wait for its input.
TEST_F(RegistryPgTest, AWriterWaitingForInputHoldsNoLock) {
  const std::string db = testing::FreshPgDatabase();
  FedChild first = testing::StartFedChild(
      {TARN_REGISTRY_PATH, "--db", db, "--key-file", key_, "enroll"},
      ChildEnvironment({"HOME=" + dir_.path()}), dir_.path() + "/idle",
      "first " + CodeOf(1) + "\n\n", dir_.path() + "/idle.out",
      dir_.path() + "/idle.err");
  ASSERT_GT(first.pid, 0);
  EXPECT_TRUE(
      testing::FileComesToHold(dir_.path() + "/idle.out", "new: recorded", 10))
      << ReadFile(dir_.path() + "/idle.err");
  Ran second =
      RunTool({"--db", db, "--key-file", key_, "enroll", "second", CodeOf(2)},
              "", {}, 10);
  EXPECT_EQ(second.status, 0) << second.err;
  first.input.reset();
  EXPECT_EQ(WaitChild(first.pid).status, 0);
}

// A large enrolment leaves the database's statistics of the tables it
// filled up to date, so that the checks right after it are planned for them
// as they now are; a small one leaves that to autovacuum.
TEST_F(RegistryPgTest, LargeEnrolmentAnalysesTheTablesItFilled) {
  const std::string db = testing::FreshPgDatabase();
  auto enroll = [&](int from, int to) {
    std::string lines;
    for (int i = from; i < to; ++i) {
      lines += "host-" + std::to_string(i) + " " + CodeOf(i) + "\n";
    }
    Ran ran = RunTool({"--db", db, "--key-file", key_, "enroll"}, lines);
    EXPECT_EQ(ran.status, 0) << ran.err;
  };
  constexpr char kAnalysed[] =
      "SELECT relname, last_analyze IS NOT NULL FROM pg_stat_user_tables"
      " WHERE relname IN ('machines', 'observations') ORDER BY relname";
  // Autovacuum's own analyses show in last_autoanalyze, not here.
  enroll(0, 100);
  EXPECT_EQ(Count(db, kAnalysed), "machines|f\nobservations|f\n");
  enroll(100, 12100);
  EXPECT_EQ(Count(db, kAnalysed), "machines|t\nobservations|t\n");
}

// The server goes away under a long batch: the tool says which lines were
// lost and exits 2; every line before them is recorded, whole.
TEST_F(RegistryPgTest, ServerStoppedInTheMiddleOfABatch) {
  const std::string db = testing::FreshPgDatabase();
  constexpr int kCodes = 40000;
  std::string lines;
  for (int i = 0; i < kCodes; ++i) {
    lines += "host-" + std::to_string(i) + " " + CodeOf(i) + "\n";
  }
  Process p =
      Start(dir_, "batch", {"--db", db, "--key-file", key_, "--json", "enroll"},
            dir_.Write("batch.in", lines));
  // Wait for the first batch to be in, then stop the server at once.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto n = Server().Psql(db.substr(db.rfind('/') + 1),
                           "SELECT count(*) FROM machines");
    if (n && *n != "0\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Server().Kill();
  Ran ran = Wait(p);
  ASSERT_TRUE(Server().Restart());

  EXPECT_EQ(ran.status, 2) << ran.err;
  EXPECT_NE(ran.err.find("connection"), std::string::npos) << ran.err;
  const size_t from = ran.err.find("lines ");
  ASSERT_NE(from, std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("(the batch under way) were not recorded"),
            std::string::npos)
      << ran.err;
  const int reported_lost = std::stoi(ran.err.substr(from + 6));
  int first_lost = reported_lost;
  const int last_lost =
      std::stoi(ran.err.substr(ran.err.find(" to ", from) + 4));
  EXPECT_GT(first_lost, 1);
  EXPECT_LT(first_lost, kCodes);
  // Lost while its commit was under way, the batch may be in after all.
  if (ran.err.find("unless the commit that failed") != std::string::npos &&
      Count(db, "SELECT count(*) FROM machines") ==
          std::to_string(last_lost) + "\n") {
    first_lost = last_lost + 1;
  }
  // What was committed is exactly the lines before the lost batch, each
  // with its one observation; standard output has the ones reported.
  const std::string kept = std::to_string(first_lost - 1) + "\n";
  EXPECT_EQ(Count(db, "SELECT count(*) FROM machines"), kept);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM observations"), kept);
  EXPECT_EQ(Count(db,
                  "SELECT count(*) FROM machines WHERE"
                  " CAST(substr(label, 6) AS INTEGER) >= " +
                      std::to_string(first_lost - 1)),
            "0\n");
  EXPECT_EQ(Occurrences(ran.out, "\"verdict\":\"new\""),
            static_cast<size_t>(reported_lost - 1));
}

TEST_F(RegistryPgTest, PasswordIsNeverShown) {
  constexpr char kPassword[] = "Open-Sesame-4711";
  auto server = PgServer::Start({.tcp = true, .password = kPassword});
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::string at =
      "@127.0.0.1:" + std::to_string((*server)->port()) + "/postgres";
  const std::string code = CodeOf(1);

  Ran wrong = RunTool({"--db", "postgresql://tarn:Wrong-Sesame-0815" + at,
                       "--key-file", key_, "enroll", "a", code},
                      "");
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("password authentication failed"), std::string::npos)
      << wrong.err;
  EXPECT_NE(wrong.err.find("127.0.0.1"), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find("postgres"), std::string::npos) << wrong.err;
  EXPECT_EQ((wrong.out + wrong.err).find("Wrong-Sesame"), std::string::npos)
      << wrong.err;

  // The right one from the environment, then from a password file.
  const std::string uri = std::string("postgres://tarn:") + kPassword + at;
  for (const auto& [args, env] :
       {std::pair<std::vector<std::string>, std::vector<std::string>>{
            {"--key-file", key_, "--json", "enroll", "a", code},
            {"TARN_MACHINE_REGISTRY_DB=" + uri}},
        {{"--db", "postgresql://tarn" + at, "--key-file", key_, "--json",
          "check", code},
         {"PGPASSFILE=" +
          dir_.Write("pgpass", std::string("*:*:*:tarn:") + kPassword)}}}) {
    Ran ran = RunTool(args, "", env);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ((ran.out + ran.err).find(kPassword), std::string::npos);
  }
  // A store that cannot be read shows neither.
  Ran broken = RunTool(
      {"--db",
       "postgresql://tarn:" + std::string(kPassword) + "@127.0.0.1:x/db",
       "list"},
      "");
  EXPECT_EQ(broken.status, 2);
  EXPECT_EQ(broken.err.find(kPassword), std::string::npos) << broken.err;
}

// A loopback port that takes connections and never answers them: the tool
// gives up after the connect timeout the README states (10 seconds), or
// the one the URI sets; a port that refuses fails at once.
TEST_F(RegistryPgTest, ServerThatDoesNotAnswer) {
  const testing::LoopbackSocket listener = testing::BindLoopback(true);
  const testing::LoopbackSocket closed = testing::BindLoopback(false);
  ASSERT_NE(listener.port, 0);
  ASSERT_NE(closed.port, 0);
  const int silent = listener.port;
  const int refusing = closed.port;  // bound, never listening

  struct Case {
    std::string uri;
    int at_least, below;
  } cases[] = {
      {"postgresql://tarn@127.0.0.1:" + std::to_string(silent) + "/x", 9, 14},
      {"postgresql://tarn@127.0.0.1:" + std::to_string(silent) +
           "/x?connect_timeout=2",
       1, 6},
      {"postgresql://tarn@127.0.0.1:" + std::to_string(refusing) + "/x", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto start = std::chrono::steady_clock::now();
    Ran ran =
        RunTool({"--db", c.uri, "--key-file", key_, "check", CodeOf(1)}, "");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ran.status, 2);
    EXPECT_NE(ran.err.find("\"127.0.0.1\""), std::string::npos) << ran.err;
    EXPECT_GE(took, std::chrono::seconds(c.at_least));
    EXPECT_LT(took, std::chrono::seconds(c.below));
  }
}

// export from one store, import into the other: the same export, both
// ways.
TEST_F(RegistryPgTest, ExportFromOneStoreImportsIntoTheOther) {
  const std::string file = dir_.path() + "/desk.db";
  std::string lines;
  for (int i = 0; i < 30; ++i) {
    lines += "host-" + std::to_string(i % 25) + " " + CodeOf(i) + "\n";
  }
  Ran enrolled =
      RunTool({"--db", file, "--key-file", key_, "--allow-duplicate", "enroll"},
              lines + "twin " + CodeOf(3) + "\n");
  ASSERT_NE(enrolled.status, 2) << enrolled.err;
  // Licences too: one live, one revoked, one of a forgotten machine.
  const std::string desk = dir_.path() + "/desk.pem";
  ASSERT_EQ(std::system(("/usr/bin/openssl genpkey -algorithm ed25519 -out " +
                         desk + " && chmod 600 " + desk)
                            .c_str()),
            0);
  std::vector<std::string> ids;
  for (const char* label : {"host-1", "host-2", "host-4"}) {
    Ran issued =
        RunTool({"--db", file, "licence", "issue", label, "--signing-key", desk,
                 "--product", "Atlas", "--days", "9", "--feature", "seats=3"},
                "");
    ASSERT_EQ(issued.status, 0) << issued.err;
    ids.push_back(issued.err.substr(std::string("issued licence ").size(), 32));
  }
  ASSERT_EQ(RunTool({"--db", file, "licence", "revoke", ids[1]}, "").status, 0);
  ASSERT_EQ(RunTool({"--db", file, "forget", "--revoke-licences", "host-4"}, "")
                .status,
            0);
  Ran from_file = RunTool({"--db", file, "export"}, "");
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  ASSERT_NE(from_file.out, "");

  const std::string server = testing::FreshPgDatabase();
  Ran imported = RunTool({"--db", server, "import"}, from_file.out);
  ASSERT_EQ(imported.status, 0) << imported.err;
  Ran from_server = RunTool({"--db", server, "export"}, "");
  ASSERT_EQ(from_server.status, 0) << from_server.err;
  EXPECT_EQ(from_server.out, from_file.out);

  const std::string back = dir_.path() + "/back.db";
  Ran reimported = RunTool({"--db", back, "import"}, from_server.out);
  ASSERT_EQ(reimported.status, 0) << reimported.err;
  EXPECT_EQ(RunTool({"--db", back, "export"}, "").out, from_file.out);
  EXPECT_NE(from_file.out.find("\"type\":\"licence\",\"id\":\"" + ids[2] +
                               "\",\"machine_id\":null,"),
            std::string::npos)
      << from_file.out;
  // And the stores answer alike.
  for (const char* command : {"list", "duplicates"}) {
    EXPECT_EQ(RunTool({"--db", server, "--json", command}, "").out,
              RunTool({"--db", file, "--json", command}, "").out)
        << command;
  }
  const std::vector<std::string> licence_list = {"--json", "licence", "list"};
  auto on = [&](const std::string& db, std::vector<std::string> args) {
    args.insert(args.begin(), {"--db", db});
    return RunTool(args, "");
  };
  EXPECT_EQ(on(server, licence_list).out, on(file, licence_list).out);
  EXPECT_EQ(on(server, {"licence", "show", ids[0]}).out,
            on(file, {"licence", "show", ids[0]}).out);
  // A licence that disagrees with its file, or a second of one id, is
  // refused, and nothing imported.
  std::string edited = from_file.out;
  const size_t at = edited.find("\"product\":\"Atlas\"");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 17, "\"product\":\"Atlaz\"");
  const std::string last_line = from_file.out.substr(
      from_file.out.rfind('\n', from_file.out.size() - 2) + 1);
  for (const std::string& input : {edited, from_file.out + last_line}) {
    const std::string refused = testing::FreshPgDatabase();
    Ran bad = RunTool({"--db", refused, "import"}, input);
    EXPECT_EQ(bad.status, 2) << bad.err;
    EXPECT_EQ(on(refused, {"export"}).out, "");
  }
}

// An import sets the keys, indexes and references aside while it loads and
// makes them again after: it leaves the schema a registry made by enrolling
// has, and rows those keys and references refuse are refused, with nothing
// imported and the schema as it was.
TEST_F(RegistryPgTest, ImportLeavesTheSchemaWholeAndRefusesWhatItWouldRefuse) {
  const std::string schema_sql =
      "SELECT conrelid::regclass, conname, pg_get_constraintdef(oid),"
      " convalidated FROM pg_constraint"
      " WHERE connamespace = 'public'::regnamespace ORDER BY 2;"
      "SELECT indexname, indexdef FROM pg_indexes"
      " WHERE schemaname = 'public' ORDER BY 1";
  const std::string made = testing::FreshPgDatabase();
  std::string lines;
  for (int i = 0; i < 3; ++i) {
    lines += "host-" + std::to_string(i) + " " + CodeOf(i) + "\n";
  }
  ASSERT_EQ(RunTool({"--db", made, "--key-file", key_, "enroll"}, lines).status,
            0);
  const std::string schema = Count(made, schema_sql);
  ASSERT_NE(schema.find("observations_machine_id_fkey"), std::string::npos);
  Ran exported = RunTool({"--db", made, "export"}, "");
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string good = exported.out;

  const std::string imported = testing::FreshPgDatabase();
  ASSERT_EQ(RunTool({"--db", imported, "import"}, good).status, 0);
  EXPECT_EQ(Count(imported, schema_sql), schema);
  EXPECT_EQ(RunTool({"--db", imported, "export"}, "").out, good);
  // The references made again do their work: forgetting a machine takes
  // its observations with it.
  ASSERT_EQ(RunTool({"--db", imported, "forget", "host-1"}, "").status, 0);
  EXPECT_EQ(Count(imported, "SELECT count(*) FROM observations"), "2\n");

  auto replaced = [&](std::string text, const std::string& from,
                      const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const struct {
    const char* what;
    std::string input;
  } refused[] = {
      {"a label twice", replaced(good, "\"host-1\"", "\"host-0\"")},
      {"a machine id twice", replaced(good, "{\"type\":\"machine\",\"id\":2,",
                                      "{\"type\":\"machine\",\"id\":1,")},
      {"an observation id twice",
       replaced(good, "{\"type\":\"observation\",\"id\":2,",
                "{\"type\":\"observation\",\"id\":1,")},
      {"an observation of no machine",
       replaced(good, "\"id\":2,\"machine_id\":2,",
                "\"id\":2,\"machine_id\":9,")},
  };
  for (const auto& c : refused) {
    const std::string db = testing::FreshPgDatabase();
    Ran bad = RunTool({"--db", db, "import"}, c.input);
    EXPECT_EQ(bad.status, 2) << c.what << ": " << bad.err;
    EXPECT_TRUE(bad.err.ends_with("; nothing imported\n"))
        << c.what << ": " << bad.err;
    EXPECT_EQ(RunTool({"--db", db, "export"}, "").out, "") << c.what;
    EXPECT_EQ(Count(db, schema_sql), schema) << c.what;
    // And the registry takes a good import after it.
    EXPECT_EQ(RunTool({"--db", db, "import"}, good).status, 0) << c.what;
  }
}

}  // namespace
}  // namespace tarn
