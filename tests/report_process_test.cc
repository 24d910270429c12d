// The report as an operator sees it: what lands on standard output and
// standard error, and the exit status; and how both tools meet a key path
// that holds no key file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn_common/base64.h"
#include "tests/sandbox.h"
#include "tests/util/test_util.h"
#include "utils/base/strings.h"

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
       "\"/nonexistent/machine_id.key\": No such file or directory"},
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

// Occurrences of `what` in `text`.
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

TEST(ReportTest, StandardOutputClosedAtStartKeepsTheStatus) {
  // The report must not land in a file or socket that takes the free
  // number, nor fail for want of a descriptor.
  Host closed;
  closed.stdout_closed = true;
  Outcome run = RunTool(closed);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Count(run.err, "write report:"), 0u) << run.err;
}

TEST(ReportTest, ReportThatCannotBeWrittenFailsWithOneRecord) {
  // A reader that is gone: writing raises SIGPIPE unless the tool ignores
  // it. The wrapper restores the default action that Python ignores.
  const std::vector<std::string> reader_gone = {
      "python3", "-c",
      "import os, signal, sys\n"
      "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
      "r, w = os.pipe(); os.close(r); os.dup2(w, 1)\n"
      "os.execv(sys.argv[1], sys.argv[1:])\n"};
  const std::vector<std::string> disk_full = {"sh", "-c",
                                              "exec \"$0\" \"$@\" >/dev/full"};
  struct Case {
    const char* what;
    std::vector<std::string> wrapper;
    std::string product_uuid;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"reader gone", reader_gone, "uuid\n", "Broken pipe"},
      {"disk full", disk_full, "uuid\n", "No space left on device"},
      {"no machine code, disk full", disk_full, "\n",
       "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host host;
    host.wrapper = c.wrapper;
    host.product_uuid = c.product_uuid;
    Outcome run = RunTool(host);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(Count(run.err, "write report:"), 1u) << run.err;
    EXPECT_NE(run.err.find(std::string(" [error [write report: standard "
                                       "output: ") +
                           c.reason + "]]\n"),
              std::string::npos)
        << run.err;
  }
}

// A FIFO, socket or device at the key path, and a path that would move the
// cursor or forge a line, as each tool meets them. A FIFO hung both tools
// in open(), hence the short time limit.
TEST(KeyPathTest, WhatIsNotAKeyFileIsNamedNotOpened) {
  struct Case {
    const char* what;
    std::string setup;  // run in the case's folder
    std::string path;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"FIFO", "mkfifo fifo", "fifo", "a FIFO, not a regular file"},
      {"socket",
       "python3 -c 'import socket, sys; "
       "socket.socket(socket.AF_UNIX).bind(sys.argv[1])' socket",
       "socket", "a socket, not a regular file"},
      // /dev/zero's numbers.
      {"device", "mknod zero c 1 5", "zero",
       "a character device, not a regular file"},
      {"escape and line feed", "", "k\x1b[31m\nforged",
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message =
        "sealing key file " + utils::QuoteForMessage(c.path) + ": " + c.problem;
    Host host;
    host.setup = "cd \"$T\"\n" + c.setup;
    host.timeout_seconds = 20;
    host.env = {"TARN_MACHINE_ID_KEY_FILE=" + c.path};
    Outcome sent = RunTool(host);
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(sent.out,
              std::string("machine code: \n\n\n") + kVerificationFailed);
    EXPECT_NE(sent.err.find("[error [seal machine code: " + message + "]]\n"),
              std::string::npos)
        << sent.err;
    EXPECT_EQ(sent.err.find('\x1b'), std::string::npos) << sent.err;

    // The opening tool with that key and a good one: it still opens.
    Host open = host;
    open.env = {};
    open.args = {"--key-file", c.path, "--key-file", "key",
                 Base64Encode(KeyFrom(kTestKey), "uuid^^^")};
    Outcome opened = RunTool(open, TARN_OPEN_PATH);
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_NE(opened.err.find("tarn_machine_id_open: " + message + "\n"),
              std::string::npos)
        << opened.err;
    EXPECT_EQ(opened.err.find('\x1b'), std::string::npos) << opened.err;
  }
}

}  // namespace
}  // namespace tarn::testing
