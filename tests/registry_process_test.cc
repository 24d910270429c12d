// tarn_machine_registry as its users run it: on codes sealed by the test
// envelope and by the real tarn_machine_id, by several processes at once,
// killed in the middle of a batch, and on files it must refuse.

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

#include "tests/sandbox.h"
#include "tests/util/child_process.h"
#include "tests/util/test_util.h"

namespace tarn::testing {
namespace {

constexpr char kUuid1[] = "4c4c4544-0042-3510-8053-b7c04f4e3231";
constexpr char kUuid2[] = "4c4c4544-0042-3510-8053-b7c04f4e3232";
constexpr char kUuid3[] = "4c4c4544-0042-3510-8053-b7c04f4e3233";
constexpr char kMac1[] = "00:1a:2b:3c:4d:01";
constexpr char kMac2[] = "00:1a:2b:3c:4d:02";
constexpr char kMac3[] = "00:1a:2b:3c:4d:03";

struct Ran {
  std::string out;
  std::string err;
  int status = -1;
};

// The tool's environment: no home, the test's key ring, then `extra`.
std::vector<std::string> Environment(const std::vector<std::string>& extra,
                                     const std::string& key) {
  std::vector<std::string> env = {"HOME=/nonexistent",
                                  "TARN_MACHINE_ID_KEY_FILE=" + key};
  env.insert(env.end(), extra.begin(), extra.end());
  return ChildEnvironment(env);
}

Ran RunProgram(const std::vector<std::string>& argv, const std::string& input,
               const std::vector<std::string>& env, const Mounts& mounts = {}) {
  ScratchDir io;
  const std::string in = io.Write("in", input);
  Ran ran;
  ran.status = WaitChild(StartChild(argv, env, in, io.path() + "/out",
                                    io.path() + "/err", mounts))
                   .status;
  ran.out = ReadFile(io.path() + "/out");
  ran.err = ReadFile(io.path() + "/err");
  return ran;
}

// `plain` sealed under the test key behind an IV made from `seed`.
std::string Seal(std::string_view plain, uint32_t seed) {
  return testing::Seal(kTestKey, plain, seed);
}

std::string Plain(std::string_view uuid, std::string_view mac,
                  std::string_view internal = "10.0.0.2",
                  std::string_view external = "203.0.113.7") {
  return std::string(uuid) + "^" + std::string(mac) + "^" +
         std::string(internal) + "^" + std::string(external);
}

// The plain code of machine `i` of a large fleet: its own UUID and address.
std::string FleetPlain(unsigned i) {
  char text[128];
  std::snprintf(
      text, sizeof text,
      "%08x-0000-4000-8000-%012x^00:1b:%02x:%02x:%02x:%02x^10.%u.%u.%u"
      "^203.0.113.%u",
      i, i, (i >> 24) & 255, (i >> 16) & 255, (i >> 8) & 255, i & 255,
      (i >> 16) & 255, (i >> 8) & 255, i & 255, i % 250);
  return text;
}

std::string FleetLabel(unsigned i) { return "host-" + std::to_string(i); }

class RegistryProcessTest : public ::testing::Test {
 protected:
  RegistryProcessTest()
      : key_(scratch_.Write("machine_id.key", kTestKey)),
        db_(scratch_.path() + "/machines.db") {}

  Ran Registry(std::vector<std::string> args, const std::string& input = "",
               std::vector<std::string> env = {}, const Mounts& mounts = {}) {
    args.insert(args.begin(), {TARN_REGISTRY_PATH, "--db", db_});
    return RunProgram(args, input, Environment(env, key_), mounts);
  }

  // Runs SQL on the store with the sqlite3 shell; its output.
  std::string Sql(const std::string& sql) {
    Ran ran = RunProgram({"/usr/bin/sqlite3", "-batch", db_, sql}, "",
                         Environment({}, key_));
    EXPECT_EQ(ran.status, 0) << sql << ": " << ran.err;
    return ran.out;
  }

  ScratchDir scratch_;
  const std::string key_;
  const std::string db_;
};

TEST_F(RegistryProcessTest, EnrollCheckReplaceDuplicatesHistoryForget) {
  const std::string web1 = Seal(Plain(kUuid1, kMac1), 1);
  const std::string web1_moved = Seal(Plain(kUuid1, kMac1, "10.0.0.9"), 2);
  const std::string web2 = Seal(Plain(kUuid2, kMac2), 3);
  const std::string web1_new_nic = Seal(Plain(kUuid1, kMac3), 4);
  const std::string clone = Seal(Plain(kUuid1, kMac2), 5);
  const std::string no_identity = Seal(
      Plain("00000000-0000-0000-0000-000000000000", "02:aa:bb:cc:dd:ee"), 6);

  // Reading a registry that is not there: nothing known, nothing created.
  Ran check = Registry({"check", web1});
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_EQ(check.out.substr(0, 20), "argument 4: unknown\n");
  EXPECT_FALSE(std::filesystem::exists(db_));
  EXPECT_EQ(Registry({"list"}).status, 0);
  EXPECT_EQ(Registry({"forget", "web-01"}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(db_));

  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
  };
  const std::vector<Step> steps = {
      {{"enroll", "web-01", web1},
       0,
       "argument 5: \"web-01\": new: recorded\n"},
      {{"enroll", "web-01", web1_moved},
       0,
       "argument 5: \"web-01\": seen (matched product_id, hardware_address): "
       "recorded; changed: internal_address\n"},
      {{"enroll", "web-02", web1},
       1,
       "argument 5: \"web-02\": conflict: the machine is enrolled as "
       "\"web-01\" (matched product_id, hardware_address); refused\n"},
      {{"enroll", "web-02", web2}, 0, "argument 5: \"web-02\": new"},
      {{"enroll", "web-03", clone},
       1,
       "argument 5: \"web-03\": ambiguous: the code matches two different "
       "machines, among them \"web-01\" and \"web-02\" (a clone?); refused\n"},
      {{"enroll", "web-04", no_identity},
       1,
       "argument 5: \"web-04\": no-identity: no element identifies a machine; "
       "refused\n"},
      {{"enroll", "--allow-duplicate", "web-dup", web2},
       0,
       "argument 6: \"web-dup\": conflict: the machine is enrolled as "
       "\"web-02\" (matched product_id, hardware_address); recorded as a "
       "duplicate\n"},
      // A new network card: the same machine under any, another under all.
      {{"--match", "all", "enroll", "web-01", web1_new_nic},
       1,
       "argument 7: \"web-01\": label-taken: the label holds another machine; "
       "refused; changed: hardware_address, internal_address\n"},
      {{"--match", "all", "enroll", "--replace", "web-01", web1_new_nic},
       0,
       "argument 8: \"web-01\": label-taken: the label holds another machine; "
       "replaced; changed: hardware_address, internal_address\n"},
      {{"check", web1_new_nic, web2,
        Seal(Plain(kUuid3, "00:1a:2b:3c:4d:09"), 7)},
       1,
       "argument 4: known as \"web-01\" (matched product_id, "
       "hardware_address)\n"},
      {{"--json", "check", web1_new_nic}, 0, "{\"source\":\"argument\""},
  };
  for (const Step& step : steps) {
    Ran ran = Registry(step.args);
    EXPECT_EQ(ran.status, step.status) << step.args[0] << " " << ran.err;
    EXPECT_EQ(ran.out.substr(0, step.out.size()), step.out) << ran.out;
  }
  struct stat info {};
  ASSERT_EQ(::stat(db_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Ran json = Registry({"--json", "check", web1_new_nic, web2});
  EXPECT_NE(
      json.out.find("\"label\":\"web-01\",\"verdict\":\"known\","
                    "\"matched\":[\"product_id\",\"hardware_address\"],"
                    "\"changed\":[],\"other_label\":null,\"key_file\":\"" +
                    key_ + "\""),
      std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"label\":\"web-02\",\"verdict\":\"known\","
                          "\"matched\":[\"product_id\",\"hardware_address\"],"
                          "\"changed\":[],\"other_label\":\"web-dup\""),
            std::string::npos)
      << json.out;

  Ran duplicates = Registry({"duplicates"});
  EXPECT_EQ(duplicates.out, "\"web-02\" and \"web-dup\" share product id \"" +
                                std::string(kUuid2) +
                                "\", hardware address \"" + kMac2 + "\"\n");

  Ran history = Registry({"--json", "history", "web-01"});
  std::vector<std::string> events;
  std::istringstream lines(history.out);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("\"event\":\"");
    auto changed = line.find(",\"key_file\"");
    ASSERT_NE(at, std::string::npos) << line;
    events.push_back(line.substr(at, changed - at));
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "\"event\":\"new\",\"changed\":[]",
                        "\"event\":\"seen\",\"changed\":[\"internal_address\"]",
                        "\"event\":\"replaced\",\"changed\":[\"hardware_"
                        "address\",\"internal_address\"]"}));
  Ran show = Registry({"show", "web-01"});
  EXPECT_NE(show.out.find("  hardware address: \"" + std::string(kMac3) + "\""),
            std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("  observations:     3\n"), std::string::npos);

  EXPECT_EQ(Registry({"forget", "web-dup"}).status, 0);
  EXPECT_EQ(Registry({"forget", "web-dup"}).status, 1);
  EXPECT_EQ(Registry({"duplicates"}).out, "");
  EXPECT_EQ(Registry({"show", "web-dup"}).status, 1);
  // No key is stored anywhere in the file.
  EXPECT_EQ(ReadFile(db_).find(kTestKey), std::string::npos);
}

// A clone let through under a label of its own: one product identifier,
// two hardware addresses. Each one's own code is that machine from then on;
// only a mix of the two is ambiguous.
TEST_F(RegistryProcessTest, ACloneLetThroughKeepsBothMachinesApart) {
  const std::string a = Seal(Plain(kUuid1, kMac1), 1);
  const std::string b = Seal(Plain(kUuid1, kMac2), 2);
  ASSERT_EQ(Registry({"enroll", "vm-a", a}).status, 0);
  ASSERT_EQ(Registry({"enroll", "--allow-duplicate", "vm-b", b}).status, 0);

  Ran again = Registry({"enroll", "vm-a", Seal(Plain(kUuid1, kMac1), 3)});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("\"vm-a\": seen (matched product_id, "
                           "hardware_address); shares an element with "
                           "\"vm-b\": recorded"),
            std::string::npos)
      << again.out;
  Ran elsewhere = Registry({"enroll", "vm-c", b});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_NE(elsewhere.out.find("conflict: the machine is enrolled as \"vm-b\""),
            std::string::npos)
      << elsewhere.out;
  Ran check = Registry({"--json", "check", b});
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.out.find("\"label\":\"vm-b\",\"verdict\":\"known\""),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("\"other_labels\":[\"vm-a\"]}"), std::string::npos)
      << check.out;
  Ran mixed = Registry({"check", Seal(Plain(kUuid1, kMac3), 4)});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_NE(mixed.out.find("ambiguous"), std::string::npos) << mixed.out;
}

TEST_F(RegistryProcessTest, BatchesFromStandardInput) {
  const std::string input =
      "# collected today\n"
      "\n"
      "web-01 " +
      Seal(Plain(kUuid1, kMac1), 1) + "\n" + "Kasse 3 Süd\t" +
      Seal(Plain(kUuid2, kMac2), 2) + "\n" + "web-03\n" +  // no code
      "web-04 " + Seal(Plain(kUuid3, kMac3), 3).substr(0, 30) + "\n" +
      "web-05 " + Seal(Plain(kUuid1, kMac1), 4) + "\n";
  Ran ran = Registry({"--json", "enroll"}, input);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err,
            "tarn_machine_registry: line 5: no label and code: \"web-03\"\n");
  std::vector<std::string> got;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    got.push_back(line.substr(0, line.find(",\"matched\"")));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "{\"source\":\"stdin\",\"index\":3,\"label\":\"web-01\","
                     "\"verdict\":\"new\",\"recorded\":true",
                     "{\"source\":\"stdin\",\"index\":4,\"label\":\"Kasse 3 "
                     "Süd\",\"verdict\":\"new\",\"recorded\":true",
                     "{\"source\":\"stdin\",\"index\":5,\"label\":null,"
                     "\"verdict\":\"refused\",\"recorded\":false",
                     "{\"source\":\"stdin\",\"index\":6,\"label\":\"web-04\","
                     "\"verdict\":\"unopened\",\"recorded\":false",
                     "{\"source\":\"stdin\",\"index\":7,\"label\":\"web-05\","
                     "\"verdict\":\"conflict\",\"recorded\":false"}));
  EXPECT_NE(ran.out.find(",\"reason\":\"no label and code: \\\"web-03\\\"\""),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find(",\"line\":\"web-03\"}\n"), std::string::npos);
  EXPECT_EQ(Sql("SELECT label FROM machines ORDER BY machine_id"),
            "web-01\nKasse 3 Süd\n");

  // check reads the same lines, taking the last word as the code.
  Ran check = Registry({"check"}, input);
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("line 4: known as \"Kasse 3 Süd\""),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("line 5: unopened: unreadable: "), std::string::npos)
      << check.out;
}

TEST_F(RegistryProcessTest, CodesOfTheRealToolInANamespace) {
  // The same host twice (a fresh IV each time), then without the rights to
  // its product UUID, then a clone of its board in another box.
  auto run_host = [](const std::string& mac, bool unprivileged) {
    Host host;
    host.setup = "ip link add v0 address " + mac +
                 " type veth peer name v1 && ip link set v0 up"
                 " && ip addr add 10.77.0.2/24 dev v0";
    host.product_uuid_mode = 0400;
    host.unprivileged = unprivileged;
    Outcome tool = RunTool(host);
    EXPECT_EQ(tool.status, 0) << tool.err;
    return CodeOf(tool.out).value_or("");
  };
  const std::string first = run_host("00:16:3e:00:00:01", false);
  const std::string again = run_host("00:16:3e:00:00:01", false);
  const std::string without_uuid = run_host("00:16:3e:00:00:01", true);
  const std::string board_clone = run_host("00:16:3e:00:00:02", false);
  ASSERT_NE(first, again);

  Ran enroll = Registry({"enroll"}, "db-01 " + first + "\ndb-01 " + again +
                                        "\ndb-01 " + without_uuid + "\n");
  EXPECT_EQ(enroll.status, 0) << enroll.err << enroll.out;
  EXPECT_NE(enroll.out.find("line 1: \"db-01\": new: recorded\n"),
            std::string::npos)
      << enroll.out;
  EXPECT_NE(enroll.out.find("line 2: \"db-01\": seen (matched product_id, "
                            "hardware_address): recorded\n"),
            std::string::npos)
      << enroll.out;
  EXPECT_NE(enroll.out.find("line 3: \"db-01\": seen (matched "
                            "hardware_address): recorded; changed: "
                            "product_id\n"),
            std::string::npos)
      << enroll.out;
  Ran check = Registry({"check", board_clone});
  EXPECT_EQ(check.status, 0) << check.out;
  const std::string known =
      "argument 4: known as \"db-01\" (matched product_id); changed: "
      "product_id, hardware_address\n";
  EXPECT_EQ(check.out.substr(0, known.size()), known);
  Ran all = Registry({"--match", "all", "check", board_clone});
  EXPECT_EQ(all.status, 1) << all.out;
  EXPECT_EQ(all.out.substr(0, 20), "argument 6: unknown\n");
}

TEST_F(RegistryProcessTest, ExportImportRoundTrip) {
  // Elements with every kind of byte the tool can seal.
  const std::string odd_product = "ab\tcd\x80\xe9\xff";
  const std::string odd_external =
      std::string("x^y\n\"\\\x01\x7f\xc3\xa9 ") + std::string(1, '\0') + "<";
  std::string input =
      "web-01 " + Seal(Plain(kUuid1, kMac1), 1) + "\n" + "web-01 " +
      Seal(Plain(kUuid1, kMac1, "10.0.0.3"), 2) + "\n" + "odd " +
      Seal(Plain(odd_product, kMac2, "", odd_external), 3) + "\n" +
      "Kasse 3 Süd " + Seal(Plain(kUuid3, "02:00:00:00:00:01"), 4) + "\n";
  ASSERT_EQ(Registry({"enroll"}, input).status, 0);
  ASSERT_EQ(Registry({"forget", "web-01"}).status, 0);
  // Enrolled again under a label of its own, with ids that have gaps now.
  ASSERT_EQ(Registry({"enroll"}, input).status, 0);

  Ran exported = Registry({"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  // Standard JSON that Python reads, every byte given back.
  Ran python = RunProgram(
      {"/usr/bin/python3", "-c",
       "import json,sys\n"
       "rows=[json.loads(l) for l in sys.stdin]\n"
       "odd=[r for r in rows if r['type']=='observation' and "
       "r['external_address'].encode('latin-1').startswith(b'x^y')]\n"
       "print(len(rows), odd[0]['product_id'].encode('latin-1').hex())"},
      exported.out, Environment({}, key_));
  EXPECT_EQ(python.out, "9 " + ToHex(odd_product) + "\n") << python.err;

  const std::string copy = scratch_.path() + "/copy.db";
  auto copy_run = [&](std::vector<std::string> args,
                      const std::string& stdin_text = "") {
    args.insert(args.begin(), {TARN_REGISTRY_PATH, "--db", copy});
    return RunProgram(args, stdin_text, Environment({}, key_));
  };
  Ran imported = copy_run({"import"}, exported.out);
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(copy_run({"export"}).out, exported.out);
  // The copy decides as the original does.
  EXPECT_EQ(copy_run({"check", Seal(Plain(kUuid1, kMac1), 9)}).out,
            Registry({"check", Seal(Plain(kUuid1, kMac1), 9)}).out);

  // Only into an empty registry, and all or nothing.
  Ran again = copy_run({"import"}, exported.out);
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.err,
            "tarn_machine_registry: import needs an empty registry; this one "
            "holds machines\n");
  const std::string third = scratch_.path() + "/third.db";
  std::string broken = exported.out;
  broken.insert(broken.rfind("{\"type\""), "{\"type\":\"observation\"}\n");
  Ran bad = RunProgram({TARN_REGISTRY_PATH, "--db", third, "import"}, broken,
                       Environment({}, key_));
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("line 9: \"id\" is missing or not a positive id; "
                         "nothing imported"),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(RunProgram({TARN_REGISTRY_PATH, "--db", third, "export"}, "",
                       Environment({}, key_))
                .out,
            "");
}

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

// An empty file that someone else made, or that others may open, is not
// taken for the registry: what is written into it would be theirs to read.
TEST_F(RegistryProcessTest, AnEmptyFileIsAdoptedOnlyWhenPrivate) {
  struct Case {
    const char* what;
    unsigned mode;
    uid_t owner;
    std::string message;  // "" when adopted
  };
  const std::vector<Case> cases = {
      {"shared folder, mode 0666", 0666, 0,
       "holds no registry yet and others may open it (mode 0666)"},
      {"readable by the group", 0640, 0,
       "holds no registry yet and others may open it (mode 0640)"},
      {"another user's", 0600, 65534,
       "holds no registry yet and belongs to another user (uid 65534)"},
      {"the caller's own and private", 0600, 0, ""},
  };
  const std::string code = Seal(Plain(kUuid1, kMac1), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string db = dir.Write("machines.db", "", c.mode);
    ASSERT_EQ(::chown(db.c_str(), c.owner, 0), 0);
    Ran ran = RunProgram({TARN_REGISTRY_PATH, "--db", db, "enroll", "a", code},
                         "", Environment({}, key_));
    struct stat info {};
    ASSERT_EQ(::stat(db.c_str(), &info), 0);
    if (c.message.empty()) {
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_GT(info.st_size, 0);
      continue;
    }
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.err, "tarn_machine_registry: " + db + ": " + c.message +
                           "; a registry is made only in " +
                           (c.owner == 0 ? "a private file: chmod 600 it, or "
                                           "remove it\n"
                                         : "a file of one's own: remove it, "
                                           "or name another\n"));
    EXPECT_EQ(info.st_size, 0);
    EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
  }
}

// A relative --db is a file in the working folder, whatever its name looks
// like to SQLite: never an in-memory database nor a URI.
TEST_F(RegistryProcessTest, ARelativeNameIsAFile) {
  const std::string code = Seal(Plain(kUuid1, kMac1), 1);
  for (const char* name : {":memory:", "file:machines.db?mode=memory"}) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    auto in_dir = [&](std::vector<std::string> args) {
      args.insert(args.begin(),
                  {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh",
                   dir.path(), TARN_REGISTRY_PATH, "--db", name});
      return RunProgram(args, "", Environment({}, key_));
    };
    Ran enroll = in_dir({"enroll", "a", code});
    EXPECT_EQ(enroll.status, 0) << enroll.err;
    Ran list = in_dir({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out.substr(0, 4), "\"a\"\n") << list.out;
    EXPECT_GT(std::filesystem::file_size(dir.path() + "/" + name), 0u);
  }
}

// Eight bytes of an index page overwritten: the tool stops at the damage,
// says how to look at it, and records nothing on top of it.
TEST_F(RegistryProcessTest, ADamagedFileIsRefusedNotWritten) {
  constexpr unsigned kMachines = 3000;
  std::string input, again;
  for (unsigned i = 0; i < kMachines; ++i) {
    input += FleetLabel(i) + " " + Seal(FleetPlain(i), i) + "\n";
    again += "again-" + FleetLabel(i) + " " +
             Seal(FleetPlain(i), kMachines + i) + "\n";
  }
  ASSERT_EQ(Registry({"enroll"}, input).status, 0);
  // Everything into the file itself, then a leaf of the product index.
  Sql("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string page =
      Sql("SELECT pageno FROM dbstat WHERE name = 'machines_product_key'"
          " AND pagetype = 'leaf' ORDER BY pageno LIMIT 1");
  ASSERT_FALSE(page.empty());
  {
    std::fstream file(db_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((std::stol(page) - 1) * 4096 + 4000);
    file.write("\0\0\0\0\0\0\0\0", 8);
  }
  for (const char* command : {"enroll", "check"}) {
    SCOPED_TRACE(command);
    Ran ran = Registry({command}, again);
    EXPECT_EQ(ran.status, 2) << ran.out.substr(0, 3000);
    EXPECT_NE(ran.err.find(db_ + ": the file is damaged (database disk image "
                                 "is malformed); nothing more is written to "
                                 "it: check it with sqlite3 FILE 'PRAGMA "
                                 "integrity_check'"),
              std::string::npos)
        << ran.err;
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM machines NOT INDEXED;"
                " SELECT count(*) FROM observations;"),
            "3000\n3000\n");
}

// A user who may not write what the registry needs beside it hears what is
// wrong and what to do; a read-only registry's reader leaves nothing behind
// that its writer then cannot use.
TEST_F(RegistryProcessTest, WhatAnotherUserMayNotWriteIsNamed) {
  constexpr uid_t kNobody = 65534;
  ScratchDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string dir = top.path() + "/desk";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  const std::string key = top.Write("key", kTestKey, 0644);
  const std::string db = dir + "/machines.db";
  auto as_nobody = [&](std::vector<std::string> args) {
    args.insert(
        args.begin(),
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         TARN_REGISTRY_PATH, "--db", db, "--key-file", key});
    return RunProgram(args, "", Environment({}, key_));
  };
  ASSERT_EQ(as_nobody({"enroll", "a", Seal(Plain(kUuid1, kMac1), 1)}).status,
            0);

  // Read-only for a while (an archive): list, then writable again.
  ASSERT_EQ(::chmod(db.c_str(), 0400), 0);
  EXPECT_EQ(as_nobody({"list"}).status, 0);
  ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
  Ran again = as_nobody({"enroll", "b", Seal(Plain(kUuid2, kMac2), 2)});
  EXPECT_EQ(again.status, 0) << again.err;

  // Read by another user (uid 1) in a folder all may write, as a service
  // user's registry is read by others: what that reader made goes with it.
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  Ran other =
      RunProgram({"/usr/bin/setpriv", "--reuid=1", "--regid=1",
                  "--clear-groups", TARN_REGISTRY_PATH, "--db", db, "list"},
                 "", Environment({}, key_));
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(db + "-shm"));
  Ran owner = as_nobody({"enroll", "d", Seal(Plain(kUuid3, kMac3), 4)});
  EXPECT_EQ(owner.status, 0) << owner.err;
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(db.c_str(), 0600), 0);

  // A folder it may not write.
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  Ran list = as_nobody({"list"});
  EXPECT_EQ(list.status, 2);
  EXPECT_NE(list.err.find("; its folder " + dir +
                          " cannot be written by this user, and the registry "
                          "keeps its -wal and -shm files there"),
            std::string::npos)
      << list.err;
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);

  // A -shm of root's, left by a run as root.
  WriteFile(db + "-shm", std::string(32768, '\0'), 0600);
  for (const char* command : {"list", "enroll"}) {
    SCOPED_TRACE(command);
    Ran ran = std::string(command) == "list"
                  ? as_nobody({"list"})
                  : as_nobody({"enroll", "c", Seal(Plain(kUuid3, kMac3), 3)});
    EXPECT_EQ(ran.status, 2);
    EXPECT_NE(ran.err.find("; " + db +
                           "-shm cannot be written by this user "
                           "(it belongs to uid 0, mode 0600)"),
              std::string::npos)
        << ran.err;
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

TEST_F(RegistryProcessTest, RefusesFilesItCannotUseAndLeavesThemAlone) {
  const std::string code = Seal(Plain(kUuid1, kMac1), 1);
  ASSERT_EQ(Registry({"enroll", "web-01", code}).status, 0);
  std::string fleet;
  for (unsigned i = 0; i < 3000; ++i) {
    fleet += FleetLabel(i) + " " + Seal(FleetPlain(i), i) + "\n";
  }
  ASSERT_EQ(Registry({"enroll"}, fleet).status, 0);
  const std::string good = ReadFile(db_);
  ASSERT_FALSE(good.empty());

  std::string corrupt = good;
  std::fill(corrupt.begin() + 8192, corrupt.end() - 8192, '\xa5');
  std::string newer;
  {
    ScratchDir other;
    const std::string path = other.path() + "/newer.db";
    WriteFile(path, good);
    Ran set = RunProgram({"/usr/bin/sqlite3", path, "PRAGMA user_version = 7"},
                         "", Environment({}, key_));
    ASSERT_EQ(set.status, 0) << set.err;
    newer = ReadFile(path);
  }
  std::string foreign;
  {
    ScratchDir other;
    const std::string path = other.path() + "/foreign.db";
    Ran made = RunProgram({"/usr/bin/sqlite3", path,
                           "CREATE TABLE t (x); INSERT INTO t VALUES (1)"},
                          "", Environment({}, key_));
    ASSERT_EQ(made.status, 0) << made.err;
    foreign = ReadFile(path);
  }

  struct Case {
    const char* what;
    std::string content;
    std::string message;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {"not SQLite", "name,code\nweb-01,abc\n", "file is not a database"},
      {"corrupt", corrupt, "database disk image is malformed"},
      {"newer schema", newer,
       "made by a newer tarn_machine_registry (schema version 7; this one "
       "knows up to 3); left unchanged"},
      {"another program's SQLite file", foreign,
       "not a machine registry: an SQLite file of something else"},
  };
  for (const Case& c : cases) {
    WriteFile(db_, c.content);
    std::filesystem::remove(db_ + "-wal");
    std::filesystem::remove(db_ + "-shm");
    const std::vector<std::vector<std::string>> commands = {
        {"enroll", "web-02", Seal(FleetPlain(99999), 5)},
        {"enroll"},
        {"check", code},
        {"list"},
        {"forget", "host-7"},
        {"import"},
    };
    for (const auto& command : commands) {
      Ran ran = Registry(command, command[0] == "enroll" ? fleet : "");
      EXPECT_EQ(ran.status, 2) << c.what << ", " << command[0];
      EXPECT_NE(ran.err.find(db_ + ": "), std::string::npos)
          << c.what << ", " << command[0] << ": " << ran.err;
      EXPECT_NE(ran.err.find(c.message), std::string::npos)
          << c.what << ", " << command[0] << ": " << ran.err;
      EXPECT_EQ(ReadFile(db_), c.content) << c.what << ", " << command[0];
    }
  }

  // On a read-only file system reading works and writing says why not.
  WriteFile(db_, good);
  Ran read = Registry({"check", code}, "", {},
                      {.read_only = scratch_.path(), .emptied = {}});
  EXPECT_EQ(read.status, 0) << read.err;
  Ran write = Registry({"enroll", "web-02", Seal(FleetPlain(99999), 5)}, "", {},
                       {.read_only = scratch_.path(), .emptied = {}});
  EXPECT_EQ(write.status, 2);
  EXPECT_NE(write.err.find(db_ + ": cannot be written: Read-only file system"),
            std::string::npos)
      << write.err;
  EXPECT_EQ(ReadFile(db_), good);
}

// The tables of the first schema version, as that version made them.
constexpr char kFirstSchemaSql[] =
    "CREATE TABLE machines (machine_id INTEGER PRIMARY KEY,"
    " label TEXT NOT NULL UNIQUE, product_id BLOB, hardware_address BLOB,"
    " enrolled_at TEXT NOT NULL);"
    "CREATE INDEX machines_product_id ON machines (product_id);"
    "CREATE INDEX machines_hardware_address ON machines (hardware_address);"
    "CREATE TABLE observations (observation_id INTEGER PRIMARY KEY,"
    " machine_id INTEGER NOT NULL"
    "  REFERENCES machines (machine_id) ON DELETE CASCADE,"
    " observed_at TEXT NOT NULL, event TEXT NOT NULL, code BLOB NOT NULL,"
    " product_id BLOB NOT NULL, hardware_address BLOB NOT NULL,"
    " internal_address BLOB NOT NULL, external_address BLOB NOT NULL,"
    " key_file TEXT NOT NULL, warnings TEXT NOT NULL,"
    " changed TEXT NOT NULL);"
    "CREATE INDEX observations_machine_id ON observations (machine_id);";

// A machine's row as the first schema version wrote it.
std::string FirstMachineSql(int id, const char* label, const char* uuid,
                            const char* mac) {
  char row[256];
  std::snprintf(row, sizeof row,
                "INSERT INTO machines VALUES (%d, '%s', CAST('%s' AS BLOB),"
                " CAST('%s' AS BLOB), '2026-01-01T00:00:00Z');",
                id, label, uuid, mac);
  return row;
}

// The stored key of an element (FNV-1a, 64 bits, as a signed integer).
std::string ElementKey(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char b : bytes) hash = (hash ^ b) * 0x100000001b3u;
  return std::to_string(static_cast<int64_t>(hash));
}

// A registry of the first schema version, as that version wrote it: read
// as it is, and brought up to date (element keys) by the first write.
TEST_F(RegistryProcessTest, FirstSchemaVersionIsReadAsItIsAndMigratedOnWrite) {
  Sql(kFirstSchemaSql + FirstMachineSql(1, "web-01", kUuid1, kMac1) +
      FirstMachineSql(2, "web-02", kUuid2, kMac2) +
      FirstMachineSql(3, "web-dup", kUuid1, kMac3) +
      "PRAGMA user_version = 1; PRAGMA application_id = 1952543342;");
  const std::string first = ReadFile(db_);
  const std::string duplicates =
      "\"web-01\" and \"web-dup\" share product id \"" + std::string(kUuid1) +
      "\"\n";

  Ran check = Registry({"check", Seal(Plain(kUuid2, kMac2), 1)});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("known as \"web-02\""), std::string::npos)
      << check.out;
  EXPECT_EQ(Registry({"duplicates"}).out, duplicates);
  EXPECT_EQ(ReadFile(db_), first);

  Ran enroll = Registry(
      {"enroll", "web-04", Seal(Plain(kUuid3, "00:1a:2b:3c:4d:04"), 2)});
  EXPECT_EQ(enroll.status, 0) << enroll.err;
  EXPECT_EQ(Sql("PRAGMA user_version"), "3\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM machines WHERE product_key IS NULL"
                " OR hardware_key IS NULL"),
            "0\n");
  check = Registry({"check", Seal(Plain(kUuid2, kMac2), 3)});
  EXPECT_NE(check.out.find("known as \"web-02\""), std::string::npos)
      << check.out << check.err;
  EXPECT_EQ(Registry({"duplicates"}).out, duplicates);
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok\n");
}

// A registry of the second schema version keys its elements as received. A
// reader must find them in any letter case all the same, and leave the file
// as it is; the first write keys them anew, in lower case. (Codes carry
// hardware addresses in lower case only; capitals come from elsewhere, an
// import or an older tool.)
TEST_F(RegistryProcessTest, SecondSchemaVersionIsReadAsItIsAndMigratedOnWrite) {
  constexpr char kUuid1Caps[] = "4C4C4544-0042-3510-8053-B7C04F4E3231";
  constexpr char kUuid2Caps[] = "4C4C4544-0042-3510-8053-B7C04F4E3232";
  constexpr char kMac1Caps[] = "00:1A:2B:3C:4D:01";
  const struct {
    const char* label;
    const char* uuid;
    const char* mac;
  } machines[] = {{"web-01", kUuid1Caps, kMac1Caps},
                  {"web-02", kUuid2, kMac2},
                  {"web-dup", kUuid1, kMac3}};
  // The first version's rows, then what the second version's migration
  // did: keys of the elements as received.
  std::string sql = kFirstSchemaSql;
  std::string keys;
  int id = 0;
  for (const auto& m : machines) {
    ++id;
    sql += FirstMachineSql(id, m.label, m.uuid, m.mac);
    keys += "UPDATE machines SET product_key = " + ElementKey(m.uuid) +
            ", hardware_key = " + ElementKey(m.mac) +
            " WHERE machine_id = " + std::to_string(id) + ";";
  }
  sql +=
      "ALTER TABLE machines ADD COLUMN product_key INTEGER;"
      "ALTER TABLE machines ADD COLUMN hardware_key INTEGER;" +
      keys +
      "DROP INDEX machines_product_id;"
      "DROP INDEX machines_hardware_address;"
      "CREATE INDEX machines_product_key ON machines (product_key);"
      "CREATE INDEX machines_hardware_key ON machines (hardware_key);";
  Sql(sql + "PRAGMA user_version = 2; PRAGMA application_id = 1952543342;");
  const std::string second = ReadFile(db_);
  const std::string duplicates =
      "\"web-01\" and \"web-dup\" share product id \"" +
      std::string(kUuid1Caps) + "\"\n";
  // web-01's product identifier as received, and in lower case; web-02's
  // in capitals.
  auto known = [&](uint32_t seed) {
    for (const auto& [code, label] :
         {std::pair{Plain(kUuid1Caps, kMac1), "web-01"},
          std::pair{Plain(kUuid1, kMac1), "web-01"},
          std::pair{Plain(kUuid2Caps, kMac2), "web-02"}}) {
      Ran check = Registry({"--match", "all", "check", Seal(code, ++seed)});
      EXPECT_EQ(check.status, 0) << code << ": " << check.out << check.err;
      EXPECT_NE(check.out.find("known as \"" + std::string(label) + "\""),
                std::string::npos)
          << code << ": " << check.out;
    }
  };
  known(10);
  EXPECT_EQ(Registry({"duplicates"}).out, duplicates);
  EXPECT_EQ(ReadFile(db_), second);

  Ran enroll = Registry(
      {"enroll", "web-04", Seal(Plain(kUuid3, "00:1a:2b:3c:4d:04"), 2)});
  EXPECT_EQ(enroll.status, 0) << enroll.err;
  EXPECT_EQ(Sql("PRAGMA user_version"), "3\n");
  EXPECT_EQ(Sql("SELECT machine_id FROM machines WHERE product_key = " +
                ElementKey(kUuid1) + " OR hardware_key = " + ElementKey(kMac1) +
                " ORDER BY machine_id"),
            "1\n3\n");
  known(20);
  EXPECT_EQ(Registry({"duplicates"}).out, duplicates);
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok\n");
}

// libpq is loaded for a PostgreSQL store only: a host whose libpq cannot
// be loaded keeps its SQLite registry, and a PostgreSQL one says what is
// missing.
TEST_F(RegistryProcessTest, NeedsLibpqOnlyForAPostgresqlStore) {
  void* libpq = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(libpq, nullptr) << ::dlerror();
  Dl_info where{};
  ASSERT_NE(::dladdr(::dlsym(libpq, "PQconnectdb"), &where), 0);
  const Mounts no_libpq = {.read_only = {}, .emptied = where.dli_fname};

  const std::string code = Seal(Plain(kUuid1, kMac1), 1);
  Ran enroll = Registry({"enroll", "web-01", code}, "", {}, no_libpq);
  EXPECT_EQ(enroll.status, 0) << enroll.err;
  Ran check = Registry({"check", code}, "", {}, no_libpq);
  EXPECT_EQ(check.status, 0) << check.err;

  Ran postgres =
      RunProgram({TARN_REGISTRY_PATH, "--db",
                  "postgresql://127.0.0.1:1/registry", "check", code},
                 "", Environment({}, key_), no_libpq);
  EXPECT_EQ(postgres.status, 2);
  EXPECT_NE(postgres.err.find("the PostgreSQL client library libpq.so.5 "
                              "cannot be loaded: "),
            std::string::npos)
      << postgres.err;
  ::dlclose(libpq);
}

TEST_F(RegistryProcessTest, UsageErrorsAndTheKeyRing) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"frobnicate"}, {}, "unknown command \"frobnicate\""},
      {{"show"}, {}, "show takes one label"},
      {{"enroll", "only-a-label"}, {}, "enroll takes a label and a code"},
      {{"check", "--replace"}, {}, "--replace and --allow-duplicate are"},
      {{"--match", "most", "list"}, {}, "--match takes \"any\" or \"all\""},
      {{"list", "--key-file"}, {}, "--key-file needs a value"},
      {{"enroll", "bad\tlabel", Seal(Plain(kUuid1, kMac1), 1)},
       {},
       "the label holds a control character at byte 4"},
      {{"check", Seal(Plain(kUuid1, kMac1), 1)},
       {"TARN_MACHINE_ID_KEY_FILE=/nonexistent/key"},
       "\"/nonexistent/key\": No such file or directory\n"
       "tarn_machine_registry: no key to open codes with\n"},
  };
  for (const Case& c : cases) {
    Ran ran = Registry(c.args, "", c.env);
    EXPECT_EQ(ran.status, 2) << c.args[0];
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
  }
  EXPECT_FALSE(std::filesystem::exists(db_));

  // Without --db: the environment, then the XDG data folder, created
  // private.
  const std::string data = scratch_.path() + "/data";
  Ran xdg = RunProgram(
      {TARN_REGISTRY_PATH, "enroll", "web-01", Seal(Plain(kUuid1, kMac1), 1)},
      "", Environment({"XDG_DATA_HOME=" + data}, key_));
  EXPECT_EQ(xdg.status, 0) << xdg.err;
  struct stat info {};
  ASSERT_EQ(::stat((data + "/tarn").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data + "/tarn/machines.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Ran env = RunProgram(
      {TARN_REGISTRY_PATH, "list"}, "",
      Environment({"XDG_DATA_HOME=/nonexistent",
                   "TARN_MACHINE_REGISTRY_DB=" + data + "/tarn/machines.db"},
                  key_));
  EXPECT_EQ(env.out.substr(0, 9), "\"web-01\"\n");
}

}  // namespace
}  // namespace tarn::testing
