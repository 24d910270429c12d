// tarn_machine_registry run by several processes at once, waiting for its
// input, killed in the middle of a batch, and on inputs of any size.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/registry_process.h"

namespace tarn::testing {
namespace {

TEST_F(RegistryProcessTest, FourProcessesAtOnceRecordEachMachineOnce) {
  constexpr unsigned kMachines = 10000;
  constexpr int kProcesses = 4;
  ScratchDir io;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    // The same fleet, each process from another starting point, each code
    // sealed afresh.
    std::string input;
    for (unsigned n = 0; n < kMachines; ++n) {
      unsigned i = (n + p * kMachines / kProcesses) % kMachines;
      input += FleetLabel(i) + " " +
               Seal(FleetPlain(i), static_cast<uint32_t>(p * kMachines + i)) +
               "\n";
    }
    const std::string name = std::to_string(p);
    pids.push_back(StartChild(
        {TARN_REGISTRY_PATH, "--db", db_, "enroll"}, Environment({}, key_),
        io.Write("in" + name, input), "/dev/null", io.path() + "/err" + name));
  }
  for (int p = 0; p < kProcesses; ++p) {
    EXPECT_EQ(WaitChild(pids[p]).status, 0)
        << ReadFile(io.path() + "/err" + std::to_string(p));
  }
  EXPECT_EQ(Sql("PRAGMA integrity_check;"
                " SELECT count(*), count(DISTINCT label),"
                " count(DISTINCT product_id) FROM machines;"
                " SELECT event, count(*) FROM observations GROUP BY event;"),
            "ok\n10000|10000|10000\nnew|10000\nseen|30000\n");
}

// A writer handed one code and then a line that is no code, in one go, and
// then nothing more (a collection still running): it must not sit in its
// write transaction waiting, or every other desk waits with it.
TEST_F(RegistryProcessTest, AWriterWaitingForInputHoldsNoLock) {
  struct Follower {
    const char* what;
    std::string line;
    int status;  // of the first writer, at the end
  };
  const std::vector<Follower> followers = {
      {"an empty line", "\n", 0},
      {"a comment", "# the rest comes later\n", 0},
      {"a line without a code", "web-09 \n", 1},
      {"a refused label",
       std::string(201, 'x') + " " + Seal(Plain(kUuid3, kMac3), 9) + "\n", 1},
  };
  unsigned seed = 100;
  for (const Follower& follower : followers) {
    SCOPED_TRACE(follower.what);
    ScratchDir io;
    const std::string label = "first-" + std::to_string(seed);
    FedChild first = StartFedChild(
        {TARN_REGISTRY_PATH, "--db", db_, "enroll"}, Environment({}, key_),
        io.path() + "/in",
        label + " " + Seal(FleetPlain(seed), seed) + "\n" + follower.line,
        io.path() + "/out", io.path() + "/err");
    ASSERT_GT(first.pid, 0);
    // Its results are out when its batch has ended.
    EXPECT_TRUE(FileComesToHold(io.path() + "/out", "new: recorded", 10))
        << ReadFile(io.path() + "/err");
    ++seed;
    Ran second =
        RunProgram({"/usr/bin/timeout", "10", TARN_REGISTRY_PATH, "--db", db_,
                    "enroll", "second-" + label, Seal(FleetPlain(seed), seed)},
                   "", Environment({}, key_));
    EXPECT_EQ(second.status, 0) << second.err;
    first.input.reset();
    EXPECT_EQ(WaitChild(first.pid).status, follower.status);
    ++seed;
  }
}

// Lines that open nothing, or are refused: the results go out as they
// come, never gathered for the end of the input, so that 300,000 lines take
// no more memory than a thousand.
TEST_F(RegistryProcessTest, MemoryStaysFlatWhateverTheInput) {
  ScratchDir io;
  auto input_of = [&](const std::string& name, int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "x\n";
    return io.Write(name, text);
  };
  const std::string small = input_of("small", 1000);
  const std::string large = input_of("large", 300'000);
  // Freed memory held back by AddressSanitizer would look like growth.
  std::string asan = "ASAN_OPTIONS=quarantine_size_mb=0";
  const char* sanitized = std::getenv("ASAN_OPTIONS");
  if (sanitized != nullptr) asan += std::string(":") + sanitized;
  for (const char* command : {"check", "enroll"}) {
    SCOPED_TRACE(command);
    auto peak = [&](const std::string& in) {
      ChildExit exit = WaitChild(
          StartChild({TARN_REGISTRY_PATH, "--db", db_, "--json", command},
                     Environment({asan}, key_), in, "/dev/null", "/dev/null"));
      EXPECT_EQ(exit.status, 1);
      return exit.max_rss_kb;
    };
    const long before = peak(small);
    const long after = peak(large);
    EXPECT_LT(after, before + 8 * 1024) << before << " KiB, then " << after;
    if (sanitized == nullptr) {
      EXPECT_LT(after, 64 * 1024);
    }
  }
}

// Writers and readers started together on a registry that does not exist
// yet: the one that creates it must never look to the others like a file
// of something else, nor lose a batch.
TEST_F(RegistryProcessTest, FirstUseBySeveralProcessesAtOnce) {
  constexpr int kRounds = 100, kWriters = 3, kReaders = 6, kPerWriter = 10;
  ScratchDir io;
  std::vector<std::string> inputs;
  for (int w = 0; w < kWriters; ++w) {
    std::string input;
    for (int i = w * kPerWriter; i < (w + 1) * kPerWriter; ++i) {
      input += FleetLabel(i) + " " + Seal(FleetPlain(i), i) + "\n";
    }
    inputs.push_back(io.Write("in" + std::to_string(w), input));
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string db = io.path() + "/r" + std::to_string(round) + ".db";
    std::vector<pid_t> pids;
    for (int p = 0; p < kWriters + kReaders; ++p) {
      const bool writer = p < kWriters;
      pids.push_back(StartChild(
          {TARN_REGISTRY_PATH, "--db", db, writer ? "enroll" : "check"},
          Environment({}, key_), inputs[p % kWriters], "/dev/null",
          io.path() + "/err" + std::to_string(p)));
    }
    for (int p = 0; p < kWriters + kReaders; ++p) {
      const int status = WaitChild(pids[p]).status;
      const std::string err = ReadFile(io.path() + "/err" + std::to_string(p));
      EXPECT_EQ(err, "");
      // A reader may come before any machine: unknown is status 1.
      EXPECT_TRUE(status == 0 || (p >= kWriters && status == 1)) << status;
    }
    Ran counts =
        RunProgram({"/usr/bin/sqlite3", "-batch", db,
                    "SELECT count(*), count(DISTINCT label) FROM machines;"
                    " SELECT count(*) FROM observations;"},
                   "", Environment({}, key_));
    ASSERT_EQ(counts.out, "30|30\n30\n") << counts.err;
  }
}

TEST_F(RegistryProcessTest, KilledInTheMiddleOfABatchLeavesWholeCodes) {
  constexpr unsigned kMachines = 300000;
  std::string input;
  for (unsigned i = 0; i < kMachines; ++i) {
    input += FleetLabel(i) + " " + Seal(FleetPlain(i), i) + "\n";
  }
  ScratchDir io;
  const std::string in = io.Write("in", input);
  pid_t pid =
      StartChild({TARN_REGISTRY_PATH, "--db", db_, "enroll"},
                 Environment({}, key_), in, "/dev/null", io.path() + "/err");
  // Once a batch is in, in the middle of the next one.
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!std::filesystem::exists(db_ + "-wal")) continue;
    Ran count = RunProgram(
        {"/usr/bin/sqlite3", "-readonly", db_, "SELECT count(*) FROM machines"},
        "", Environment({}, key_));
    if (count.status == 0 && count.out != "0\n") break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(pid, SIGKILL);
  ASSERT_EQ(WaitChild(pid).status, 128 + SIGKILL)
      << "it ended before it was killed";

  const std::string counts =
      Sql("PRAGMA integrity_check;"
          " SELECT count(*) FROM machines;"
          " SELECT count(*) FROM observations;"
          " SELECT count(*) FROM machines m WHERE NOT EXISTS"
          "  (SELECT 1 FROM observations o WHERE o.machine_id = m.machine_id"
          "   AND o.product_id = m.product_id);");
  std::istringstream lines(counts);
  std::string ok, machines, observations, orphans;
  std::getline(lines, ok);
  std::getline(lines, machines);
  std::getline(lines, observations);
  std::getline(lines, orphans);
  EXPECT_EQ(ok, "ok");
  EXPECT_EQ(machines, observations);
  EXPECT_EQ(orphans, "0");
  EXPECT_GT(std::stoul(machines), 0u);
  EXPECT_LT(std::stoul(machines), kMachines);

  // The rest goes in on a second run; what was in is seen again.
  Ran rest = Registry({"enroll"}, input);
  EXPECT_EQ(rest.status, 0) << rest.err;
  EXPECT_EQ(Sql("SELECT count(*) FROM machines;"
                " SELECT count(*) FROM observations WHERE event = 'seen';"),
            std::to_string(kMachines) + "\n" + machines + "\n");
}

}  // namespace
}  // namespace tarn::testing
