// The report as an operator sees it: what lands on standard output and
// standard error, and the exit status.

#include <gtest/gtest.h>

#include <string>

#include "tests/sandbox.h"

namespace tarn::testing {
namespace {

constexpr char kUuid[] = "4c4c4544-0042-3510-8053-b7c04f4e3232";
constexpr char kVerificationFailed[] = "解码错误验证错误！\n";

TEST(ReportTest, PrintsLabelEmptyLineAndCodeThatOpens) {
  Host host;
  host.setup =
      "ip link add v0 address 02:aa:bb:cc:dd:01 type veth peer name v1"
      " && ip link set v0 up && ip addr add 10.77.0.2/24 dev v0";
  Outcome first = RunTool(host);
  Outcome second = RunTool(host);
  for (const Outcome& run : {first, second}) {
    EXPECT_EQ(run.status, 0);
    auto code = CodeOf(run.out);
    ASSERT_TRUE(code.has_value()) << run.out;
    // Nothing answers on the service's port here, so the external element
    // is empty.
    EXPECT_EQ(Open(*code),
              std::string(kUuid) + "^02:aa:bb:cc:dd:01^10.77.0.2^");
  }
  // A fresh IV for every run.
  EXPECT_NE(first.out, second.out);
}

TEST(ReportTest, KeyThatCannotBeHadShowsAsFailedSealing) {
  struct Case {
    const char* what;
    std::string key_setting;  // relative to the case's folder
    std::string key_content;  // written to "badkey" first, when not empty
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"missing", "/nonexistent/machine_id.key", "",
       "/nonexistent/machine_id.key: No such file or directory"},
      {"too short", "badkey", "TooShortSecret-123",
       "must hold exactly 32 characters, holds 18"},
  };
  for (const Case& c : cases) {
    Host host;
    std::string setting = c.key_setting;
    if (!c.key_content.empty()) {
      host.setup = "printf '%s' '" + c.key_content + "' >\"$T/badkey\"";
    }
    // The key setting names a file inside the case's folder; the folder is
    // only known once the case runs, so a relative path is resolved there.
    host.setup += "\ncd \"$T\"";
    host.env = {"TARN_MACHINE_ID_KEY_FILE=" + setting};
    Outcome run = RunTool(host);
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out,
              std::string("machine code: \n\n\n") + kVerificationFailed)
        << c.what;
    EXPECT_NE(run.err.find("[error [seal machine code: sealing key file "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.problem + "]]\n"), std::string::npos) << run.err;
    if (!c.key_content.empty()) {
      EXPECT_EQ(run.err.find(c.key_content), std::string::npos) << run.err;
    }
  }
}

TEST(ReportTest, ClosedOrBrokenStandardOutputDoesNotChangeTheStatus) {
  Host closed;
  closed.stdout_closed = true;
  Outcome run = RunTool(closed);
  EXPECT_EQ(run.status, 0) << run.err;

  // A reader that is gone: writing raises SIGPIPE unless the tool ignores
  // it. The wrapper restores the default action that Python ignores.
  Host broken;
  broken.wrapper = {"python3", "-c",
                    "import os, signal, sys\n"
                    "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
                    "r, w = os.pipe(); os.close(r); os.dup2(w, 1)\n"
                    "os.execv(sys.argv[1], sys.argv[1:])\n"};
  run = RunTool(broken);
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace tarn::testing
