// tarn_machine_registry as its users run it: every command on codes sealed
// by the test envelope and by the real tarn_machine_id, export and import,
// and the errors of its use.

#include "tests/registry_process.h"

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
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarn::testing {
namespace {

using RegistryRun = std::function<Ran(std::vector<std::string>)>;

// Reading a registry that is not there: nothing known, nothing created.
void ReadingNoRegistryCreatesNone(const RegistryRun& registry,
                                  const std::string& db,
                                  const std::string& web1) {
  // Positions count from the program's name as 0. With --db and its value in front of the command,
  // check's code is argument 4, and enroll's, which follows a label, is argument 5.
  Ran check = registry({"check", web1});
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_EQ(check.out.substr(0, 20), "argument 4: unknown\n");
  EXPECT_FALSE(std::filesystem::exists(db));
  // Listing a missing registry succeeds with status 0, while forgetting a label it does not hold
  // is status 1. Neither may leave a file behind, which the second look at db tests, forget being
  // a command that would write.
  EXPECT_EQ(registry({"list"}).status, 0);
  EXPECT_EQ(registry({"forget", "web-01"}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(db));
}

// What check and duplicates say of the registry the steps left.
void ChecksAndDuplicatesAfterTheSteps(const RegistryRun& registry,
                                      const std::string& key,
                                      const std::string& web1_new_nic,
                                      const std::string& web2) {
  // web-01 was replaced with this very code, so both elements match and nothing has changed. web2
  // is held under two labels: the verdict names web-02, enrolled first, and other_label gives
  // web-dup.
  Ran json = registry({"--json", "check", web1_new_nic, web2});
  EXPECT_NE(
      json.out.find("\"label\":\"web-01\",\"verdict\":\"known\","
                    "\"matched\":[\"product_id\",\"hardware_address\"],"
                    "\"changed\":[],\"other_label\":null,\"key_file\":\"" +
                    key + "\""),
      std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"label\":\"web-02\",\"verdict\":\"known\","
                          "\"matched\":[\"product_id\",\"hardware_address\"],"
                          "\"changed\":[],\"other_label\":\"web-dup\""),
            std::string::npos)
      << json.out;

  Ran duplicates = registry({"duplicates"});
  // The whole output is compared, not just a part, so this also shows that web-01 is in no group:
  // after the replacement it shares neither its product id nor its address with the others.
  EXPECT_EQ(duplicates.out, "\"web-02\" and \"web-dup\" share product id \"" +
                                std::string(kUuid2) +
                                "\", hardware address \"" + kMac2 + "\"\n");
}

// web-01's history and what show says of it after the steps.
void HistoryAndShowAfterTheSteps(const RegistryRun& registry) {
  Ran history = registry({"--json", "history", "web-01"});
  std::vector<std::string> events;
  std::istringstream lines(history.out);
  for (std::string line; std::getline(lines, line);) {
    // Each line is cut from its event up to the key file, which keeps the event and its list of
    // changes and drops the fields around them. A line without an event ends this function.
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
  Ran show = registry({"show", "web-01"});
  EXPECT_NE(show.out.find("  hardware address: \"" + std::string(kMac3) + "\""),
            std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("  observations:     3\n"), std::string::npos);
}

// The steps share one registry and build on each other, so their order matters: the helpers called
// at the end expect exactly the state that the whole table leaves.
TEST_F(RegistryProcessTest, EnrollCheckReplaceDuplicatesHistoryForget) {
  const std::string web1 = Seal(Plain(kUuid1, kMac1), 1);
  // Both identifying elements stay the same and only the internal address moves, so this must be
  // the same machine with one change.
  const std::string web1_moved = Seal(Plain(kUuid1, kMac1, "10.0.0.9"), 2);
  const std::string web2 = Seal(Plain(kUuid2, kMac2), 3);
  const std::string web1_new_nic = Seal(Plain(kUuid1, kMac3), 4);
  // The product id is web-01's and the address web-02's. Each element points at another machine,
  // so this is ambiguous only once both are enrolled.
  const std::string clone = Seal(Plain(kUuid1, kMac2), 5);
  // A product UUID of zeros and a locally administered address (the 02 in its first byte) identify
  // no machine, so the code opens but has nothing to be matched by.
  const std::string no_identity = Seal(
      Plain("00000000-0000-0000-0000-000000000000", "02:aa:bb:cc:dd:ee"), 6);

  // The helpers above are free functions without a fixture to call, so they get this wrapper. It
  // captures this and must not outlive the test.
  const RegistryRun registry = [this](std::vector<std::string> args) {
    return Registry(std::move(args));
  };
  ReadingNoRegistryCreatesNone(registry, db_, web1);

  // One command with its expected exit status. Status 1 stands for a refusal or an unknown
  // machine, 2 for an error of use, as the later tests show.
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
  };
  // Options shift the position in the reports: enroll with a label puts the code at 5,
  // --allow-duplicate makes it 6, --match all makes it 7, and --replace on top of that 8. The
  // check of three codes exits 1 because the last is unknown, though the first two are known.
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
    // A prefix is compared, since reports go on with further lines. If the output is shorter than
    // expected, substr returns what there is and the comparison fails without throwing.
    EXPECT_EQ(ran.out.substr(0, step.out.size()), step.out) << ran.out;
  }
  struct stat info {};
  ASSERT_EQ(::stat(db_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // This must come before web-dup is forgotten below: both the other_label and the duplicates it
  // expects need that label.
  ChecksAndDuplicatesAfterTheSteps(registry, key_, web1_new_nic, web2);
  // An ASSERT in a helper returns from the helper alone. This wrapper makes such a failure end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(HistoryAndShowAfterTheSteps(registry));
  EXPECT_EQ(Registry({"forget", "web-dup"}).status, 0);
  // The second forget finds no such label and exits 1, which shows that the first one removed it.
  // With web-dup gone, web-02 shares nothing and duplicates prints nothing.
  EXPECT_EQ(Registry({"forget", "web-dup"}).status, 1);
  EXPECT_EQ(Registry({"duplicates"}).out, "");
  EXPECT_EQ(Registry({"show", "web-dup"}).status, 1);
  // No key is stored anywhere in the file.
  EXPECT_EQ(ReadFile(db_).find(kTestKey), std::string::npos);
}

// A clone let through under a label of its own: one product identifier,
// two hardware addresses. From then on the identifier tells neither apart:
// each is the machine its own address is, and a third address is another
// machine of theirs.
TEST_F(RegistryProcessTest, ACloneLetThroughKeepsBothMachinesApart) {
  const std::string a = Seal(Plain(kUuid1, kMac1), 1);
  const std::string b = Seal(Plain(kUuid1, kMac2), 2);
  ASSERT_EQ(Registry({"enroll", "vm-a", a}).status, 0);
  ASSERT_EQ(Registry({"enroll", "--allow-duplicate", "vm-b", b}).status, 0);

  // The product id is the same as before, yet it is not listed as matched: two machines now hold
  // it, so the hardware address alone decides.
  Ran again = Registry({"enroll", "vm-a", Seal(Plain(kUuid1, kMac1), 3)});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("\"vm-a\": seen (matched hardware_address): "
                           "recorded"),
            std::string::npos)
      << again.out;
  // The code's product id is vm-a's as well, but the verdict is a conflict with vm-b and not an
  // ambiguous one. Being refused, it leaves the label vm-c free for the last step.
  Ran elsewhere = Registry({"enroll", "vm-c", b});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_NE(elsewhere.out.find("conflict: the machine is enrolled as \"vm-b\""),
            std::string::npos)
      << elsewhere.out;
  Ran check = Registry({"--json", "check", b});
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.out.find("\"label\":\"vm-b\",\"verdict\":\"known\","
                           "\"matched\":[\"hardware_address\"]"),
            std::string::npos)
      << check.out;
  // vm-a shares the product id but is not reported as another label of this machine.
  EXPECT_NE(check.out.find("\"other_labels\":[]}"), std::string::npos)
      << check.out;
  // check and enroll differ here on purpose. The shared id is too weak to name a known machine, so
  // check says unknown, but it still stops an enrolment without --allow-duplicate, which names
  // vm-a, the first holder.
  const std::string third = Seal(Plain(kUuid1, kMac3), 4);
  Ran unknown = Registry({"check", third});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out.substr(0, 20), "argument 4: unknown\n") << unknown.out;
  Ran refused = Registry({"enroll", "vm-c", third});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("\"vm-c\": conflict: the machine is enrolled as "
                             "\"vm-a\" (matched product_id); refused"),
            std::string::npos)
      << refused.out;
}

// A fleet of boards that ship one product UUID, each with its own network
// card, enrolled in one run: the first new, every other one a duplicate let
// through; each then known by its hardware address, and all one group.
TEST_F(RegistryProcessTest, AFleetSharingOneProductUuidEnrolsWhole) {
  constexpr unsigned kBoards = 6000;
  std::string lines;
  for (unsigned i = 0; i < kBoards; ++i) {
    char mac[32];
    // The board's number fills the last three bytes, so addresses stay distinct up to 2^24 boards.
    // Board 5999 is 0x176f and gets 00:1b:21:00:17:6f.
    std::snprintf(mac, sizeof mac, "00:1b:21:%02x:%02x:%02x", (i >> 16) & 255,
                  (i >> 8) & 255, i & 255);
    lines +=
        "board-" + std::to_string(i) + " " + Seal(Plain(kUuid1, mac), i) + "\n";
  }
  // Each report's first line, the one with the verdict.
  auto verdicts = [](const std::string& out) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("line ")) found.push_back(line);
    }
    return found;
  };
  // Without a label and a code among the arguments, enroll reads them from standard input, one
  // pair a line.
  Ran enroll = Registry({"enroll", "--allow-duplicate"}, lines);
  ASSERT_EQ(enroll.status, 0) << enroll.err;
  std::vector<std::string> enrolled = verdicts(enroll.out);
  // The loop below indexes by board, so a missing verdict has to stop the test here.
  ASSERT_EQ(enrolled.size(), kBoards);
  EXPECT_EQ(enrolled[0], "line 1: \"board-0\": new: recorded");
  for (unsigned i = 1; i < kBoards; ++i) {
    const std::string expected =
        "line " + std::to_string(i + 1) + ": \"board-" + std::to_string(i) +
        "\": conflict: the machine is enrolled as \"board-0\" (matched "
        "product_id); recorded as a duplicate";
    // The loop stops at the first mismatch, as one fault could otherwise print thousands of
    // failures.
    if (enrolled[i] != expected) {
      ADD_FAILURE() << enrolled[i] << "\nnot\n" << expected;
      break;
    }
  }

  Ran check = Registry({"check"}, lines);
  EXPECT_EQ(check.status, 0) << check.err;
  std::vector<std::string> checked = verdicts(check.out);
  ASSERT_EQ(checked.size(), kBoards);
  // Although 6000 machines hold the product id, each line must find its own board by address, with
  // no product_id among what matched.
  for (unsigned i = 0; i < kBoards; ++i) {
    const std::string expected = "line " + std::to_string(i + 1) +
                                 ": known as \"board-" + std::to_string(i) +
                                 "\" (matched hardware_address)";
    if (checked[i] != expected) {
      ADD_FAILURE() << checked[i] << "\nnot\n" << expected;
      break;
    }
  }

  Ran duplicates = Registry({"duplicates"});
  EXPECT_EQ(duplicates.status, 0) << duplicates.err;
  // One line means one group. Reported in pairs, 6000 boards would give 17,997,000 lines.
  EXPECT_EQ(std::count(duplicates.out.begin(), duplicates.out.end(), '\n'), 1);
  EXPECT_TRUE(duplicates.out.starts_with("\"board-0\", \"board-1\", "))
      << duplicates.out.substr(0, 200);
  EXPECT_TRUE(duplicates.out.ends_with(
      " and \"board-5999\" share product id \"" + std::string(kUuid1) + "\"\n"))
      << duplicates.out.substr(duplicates.out.size() - 200);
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
  // One bad line makes the status 1 but does not stop the batch: the good lines around it are
  // still recorded.
  EXPECT_EQ(ran.status, 1);
  // Only the line without a code is reported on standard error. The cut code and the conflict are
  // verdicts and appear on standard output alone.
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
  // Just the two lines with a new verdict left machines behind, in the order they were read.
  EXPECT_EQ(Sql("SELECT label FROM machines ORDER BY machine_id"),
            "web-01\nKasse 3 Süd\n");

  // check reads the same lines, taking the last word as the code.
  Ran check = Registry({"check"}, input);
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("line 4: known as \"Kasse 3 Süd\""),
            std::string::npos)
      << check.out;
  // enroll refused this line for want of a label. check needs none, so it takes "web-03" itself as
  // a code and fails to open it.
  EXPECT_NE(check.out.find("line 5: unopened: unreadable: "), std::string::npos)
      << check.out;
}

TEST_F(RegistryProcessTest, CodesOfTheRealToolInANamespace) {
  // The same host twice (a fresh IV each time), then without the rights to
  // its product UUID, then a clone of its board in another box.
  auto run_host = [](const std::string& mac, bool unprivileged) {
    Host host;
    // The address under test goes on one end of a veth pair, which is brought up and given an IP
    // address, so that the tool finds a network card of known identity.
    host.setup = "ip link add v0 address " + mac +
                 " type veth peer name v1 && ip link set v0 up"
                 " && ip addr add 10.77.0.2/24 dev v0";
    // Mode 0400 lets only the owner read the product UUID, so the unprivileged run has to seal a
    // code without it.
    host.product_uuid_mode = 0400;
    host.unprivileged = unprivileged;
    Outcome tool = RunTool(host);
    EXPECT_EQ(tool.status, 0) << tool.err;
    // Without a code this gives an empty string. If both of the first two runs fail that way, the
    // ASSERT_NE below finds them equal and ends the test.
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
  // product_id is both matched and changed. The third enrolment had no UUID, so the latest
  // observation lacks it, while the match comes from the earlier ones. Changes are told against
  // the latest, matches against what the machine was seen with before.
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
  // The zero byte is appended as a string of its own, because a literal turned into a std::string
  // would end at it.
  const std::string odd_external =
      std::string("x^y\n\"\\\x01\x7f\xc3\xa9 ") + std::string(1, '\0') + "<";
  std::string input =
      "web-01 " + Seal(Plain(kUuid1, kMac1), 1) + "\n" + "web-01 " +
      Seal(Plain(kUuid1, kMac1, "10.0.0.3"), 2) + "\n" + "odd " +
      Seal(Plain(odd_product, kMac2, "", odd_external), 3) + "\n" +
      "Kasse 3 Süd " + Seal(Plain(kUuid3, "02:00:00:00:00:01"), 4) + "\n";
  ASSERT_EQ(Registry({"enroll"}, input).status, 0);
  // Forgetting and enrolling again leaves gaps in the ids, which the import then has to carry over
  // for the two exports to be equal.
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
  // Nine rows are three machines and six observations: two for each label, web-01's first two
  // having gone with forget. Encoding as latin-1 turns each character back into the byte of the
  // same number, so the hex must equal the original bytes.
  EXPECT_EQ(python.out, "9 " + ToHex(odd_product) + "\n") << python.err;

  const std::string copy = scratch_.path() + "/copy.db";
  // It runs the tool as Registry does, with the same key but on the copy. The arguments are taken
  // by value, so the prefix is put into its own vector.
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

// libpq is loaded for a PostgreSQL store only: a host whose libpq cannot
// be loaded keeps its SQLite registry, and a PostgreSQL one says what is
// missing.
TEST_F(RegistryProcessTest, NeedsLibpqOnlyForAPostgresqlStore) {
  void* libpq = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(libpq, nullptr) << ::dlerror();
  Dl_info where{};
  // dladdr tells which file the symbol was loaded from, so the test needs no fixed library path.
  // It returns 0 on failure.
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
  // Status 2 with the loading error shows that the library is missed before a connection is tried;
  // the address in the URI plays no part.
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
  // Bytes in a label are counted from 1: in "bad\tlabel" the tab is byte 4. The last case expects
  // two lines, the system's message for the key file and then what follows from having no key.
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
  // None of these errors may create the registry, not even the enroll that fails on its label.
  EXPECT_FALSE(std::filesystem::exists(db_));

  // Without --db: the environment, then the XDG data folder, created
  // private.
  const std::string data = scratch_.path() + "/data";
  // The data folder does not exist yet, so this run has to make it, the tarn folder inside it and
  // the database.
  Ran xdg = RunProgram(
      {TARN_REGISTRY_PATH, "enroll", "web-01", Seal(Plain(kUuid1, kMac1), 1)},
      "", Environment({"XDG_DATA_HOME=" + data}, key_));
  EXPECT_EQ(xdg.status, 0) << xdg.err;
  struct stat info {};
  ASSERT_EQ(::stat((data + "/tarn").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data + "/tarn/machines.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Both variables are set and the registry's own must win. Had the XDG folder been used, list
  // would find no registry and print no label.
  Ran env = RunProgram(
      {TARN_REGISTRY_PATH, "list"}, "",
      Environment({"XDG_DATA_HOME=/nonexistent",
                   "TARN_MACHINE_REGISTRY_DB=" + data + "/tarn/machines.db"},
                  key_));
  EXPECT_EQ(env.out.substr(0, 9), "\"web-01\"\n");
}

}  // namespace
}  // namespace tarn::testing
