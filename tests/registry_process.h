#ifndef TARN_TESTS_REGISTRY_PROCESS_H_
#define TARN_TESTS_REGISTRY_PROCESS_H_

// What the process tests of tarn_machine_registry share: the tool run in
// a scratch folder with the test's key ring, codes sealed by the test
// envelope, and a fleet of distinct machines.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tests/sandbox.h"
#include "tests/util/child_process.h"
#include "tests/util/test_util.h"

namespace tarn::testing {

inline constexpr char kUuid1[] = "4c4c4544-0042-3510-8053-b7c04f4e3231";
inline constexpr char kUuid2[] = "4c4c4544-0042-3510-8053-b7c04f4e3232";
inline constexpr char kUuid3[] = "4c4c4544-0042-3510-8053-b7c04f4e3233";
inline constexpr char kMac1[] = "00:1a:2b:3c:4d:01";
inline constexpr char kMac2[] = "00:1a:2b:3c:4d:02";
inline constexpr char kMac3[] = "00:1a:2b:3c:4d:03";

struct Ran {
  std::string out;
  std::string err;
  int status = -1;
};

// The tool's environment: no home, the test's key ring, then `extra`.
inline std::vector<std::string> Environment(
    const std::vector<std::string>& extra, const std::string& key) {
  std::vector<std::string> env = {"HOME=/nonexistent",
                                  "TARN_MACHINE_ID_KEY_FILE=" + key};
  env.insert(env.end(), extra.begin(), extra.end());
  return ChildEnvironment(env);
}

inline Ran RunProgram(const std::vector<std::string>& argv,
                      const std::string& input,
                      const std::vector<std::string>& env,
                      const Mounts& mounts = {}) {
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
inline std::string Seal(std::string_view plain, uint32_t seed) {
  return testing::Seal(kTestKey, plain, seed);
}

inline std::string Plain(std::string_view uuid, std::string_view mac,
                         std::string_view internal = "10.0.0.2",
                         std::string_view external = "203.0.113.7") {
  return std::string(uuid) + "^" + std::string(mac) + "^" +
         std::string(internal) + "^" + std::string(external);
}

// The plain code of machine `i` of a large fleet: its own UUID and address.
inline std::string FleetPlain(unsigned i) {
  char text[128];
  std::snprintf(
      text, sizeof text,
      "%08x-0000-4000-8000-%012x^00:1b:%02x:%02x:%02x:%02x^10.%u.%u.%u"
      "^203.0.113.%u",
      i, i, (i >> 24) & 255, (i >> 16) & 255, (i >> 8) & 255, i & 255,
      (i >> 16) & 255, (i >> 8) & 255, i & 255, i % 250);
  return text;
}

inline std::string FleetLabel(unsigned i) {
  return "host-" + std::to_string(i);
}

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

}  // namespace tarn::testing

#endif  // TARN_TESTS_REGISTRY_PROCESS_H_
