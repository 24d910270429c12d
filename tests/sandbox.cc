/*
 * Runs the tool in a throwaway sandbox and gathers what it left behind. RunTool makes a scratch
 * folder, writes the key, the setup text and a shell script into it, and runs that script under
 * unshare. The script prepares the namespace, runs the line ToolCommand composed and stores the
 * exit status in a file, which RunTool reads back with the output. CodeOf and Open then take a
 * printed report apart. The folders stay until the process ends, so ReadScratch works on an
 * Outcome after RunTool has returned.
 */
#include "tests/sandbox.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tarn_common/base64.h"
#include "tarn_common/key.h"
#include "tests/util/test_util.h"

namespace tarn::testing {
namespace {

// Inside single quotes sh takes every character literally except the quote itself, so that one
// closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Scratch folders of this process, removed when it ends.
struct ScratchFolders {
  std::vector<std::string> paths;
  ~ScratchFolders() {
    for (const std::string& path : paths) {
      // This overload reports a failure through the code; the other would throw, and an exception
      // leaving a destructor ends the process.
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
};
ScratchFolders scratch_folders;

// mkdtemp fills in the X's in place, so templ holds the real name afterwards. An empty result
// means no folder was made.
std::string MakeScratch() {
  std::string templ = ::testing::TempDir() + "tarn-case-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return "";
  // Open to nobody, for the unprivileged cases.
  ::chmod(templ.c_str(), 0755);
  scratch_folders.paths.push_back(templ);
  return templ;
}

std::string ToolCommand(const Host& host, const std::string& dir,
                        const std::string& binary) {
  std::string command = "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  command += " TARN_MACHINE_ID_KEY_FILE=" + Quote(dir + "/key");
  command += " TARN_MACHINE_ID_IP_SERVICE=127.0.0.1:8080";
  // The sanitizer build's settings reach the tool too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      command += " " + std::string(name) + "=" + Quote(value);
    }
  }
  // These follow the defaults above because env lets the last entry of a name win, so a case can
  // replace PATH or the key file.
  for (const std::string& entry : host.env) command += " " + Quote(entry);
  if (host.unprivileged) {
    command += " setpriv --reuid=65534 --regid=65534 --clear-groups";
  }
  for (const std::string& word : host.wrapper) command += " " + Quote(word);
  command += " " + Quote(binary);
  for (const std::string& arg : host.args) command += " " + Quote(arg);
  // The sandbox's shell opens the redirections before setpriv changes the user, so an unprivileged
  // tool can still write to files in a folder it does not own.
  command += " </dev/null 2>" + Quote(dir + "/err");
  command += host.stdout_closed ? " >&-" : " >" + Quote(dir + "/out");
  return command;
}

}  // namespace

std::string ToolPath() { return TARN_TOOL_PATH; }

Outcome RunTool(const Host& host, const std::string& binary) {
  Outcome run;
  run.dir = MakeScratch();
  if (run.dir.empty()) {
    ADD_FAILURE() << "cannot make a scratch folder";
    return run;
  }
  const std::string& dir = run.dir;
  WriteFile(dir + "/key", kTestKey, host.unprivileged ? 0644 : 0600);

  std::string tool = binary;
  if (host.unprivileged) {
    // The build folder need not be open to nobody; a copy in the case's
    // folder is.
    tool = dir + "/" + std::filesystem::path(binary).filename().string();
    std::filesystem::copy_file(binary, tool);
    ::chmod(tool.c_str(), 0755);
  }

  // With set -e a failing setup step ends the script before the tool starts; the status file is
  // then missing, which RunTool reports.
  std::string script = "set -e\n";
  script += "T=" + Quote(dir) + "\n";
  script += "TESTS=" + Quote(TARN_TESTS_DIR) + "\n";
  script += "HELPERS=" + Quote(TARN_HELPERS_DIR) + "\n";
  script += ". \"$TESTS/sandbox_lib.sh\"\n";
  script += "ip link set lo up\n";
  // Our own /sys/class, so the case decides what the DMI folder holds.
  script += "mount -t tmpfs tmpfs /sys/class\n";
  if (host.product_uuid) {
    WriteFile(dir + "/product_uuid", *host.product_uuid, 0644);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", host.product_uuid_mode);
    script += "mkdir -p /sys/class/dmi/id\n";
    script += "cp \"$T/product_uuid\" /sys/class/dmi/id/product_uuid\n";
    script +=
        std::string("chmod ") + mode + " /sys/class/dmi/id/product_uuid\n";
  }
  // The setup is sourced, not run as a program, so it sees T, TESTS and HELPERS, which are not
  // exported, and stays under set -e.
  WriteFile(dir + "/setup.sh", host.setup + "\n", 0644);
  script += ". \"$T/setup.sh\"\n";
  // Without this a tool that exits nonzero would end the script before its status is written.
  script += "set +e\n";
  script += ToolCommand(host, dir, tool) + "\n";
  script += "echo $? >\"$T/status\"\n";
  WriteFile(dir + "/run.sh", script, 0644);

  // A PID namespace: whatever the setup started dies with the case.
  std::string command =
      "timeout --kill-after=5 " + std::to_string(host.timeout_seconds) +
      " unshare --net --mount --propagation private --pid --fork --mount-proc"
      " sh " +
      Quote(dir + "/run.sh") + " >" + Quote(dir + "/sandbox.log") + " 2>&1";
  int sandbox_status = std::system(command.c_str());

  run.setup_log = ReadScratch(run, "sandbox.log");
  run.out = ReadScratch(run, "out");
  run.err = ReadScratch(run, "err");
  std::string status = ReadScratch(run, "status");
  // The file is missing when unshare failed, a setup step failed or the time ran out while the
  // tool was running; run.status then stays -1.
  if (status.empty()) {
    ADD_FAILURE() << "the sandbox did not run the tool (status "
                  << sandbox_status << "):\n"
                  << run.setup_log;
    return run;
  }
  run.status = std::stoi(status);
  return run;
}

std::optional<std::string> CodeOf(const std::string& out) {
  constexpr std::string_view kLabel = "machine code: \n\n";
  if (!out.starts_with(kLabel) || !out.ends_with('\n')) return std::nullopt;
  // For "machine code: \n\nabc\n" the label has 16 characters and the whole 20, so 20 - 16 - 1 = 3
  // characters are taken: "abc", without the final newline.
  std::string code = out.substr(kLabel.size(), out.size() - kLabel.size() - 1);
  if (code.find('\n') != std::string::npos) return std::nullopt;
  return code;
}

std::optional<std::string> Open(const std::string& printed) {
  std::array<uint8_t, Key::kSize> bytes{};
  // kTestKey must have at least Key::kSize characters; its terminating zero is not meant to be
  // part of the key.
  std::copy_n(kTestKey, Key::kSize, bytes.begin());
  Opened opened = Base64Decode(Key(bytes), printed);
  if (opened.error) return std::nullopt;
  return opened.text;
}

std::string ReadScratch(const Outcome& run, const std::string& name) {
  return ReadFile(run.dir + "/" + name);
}

}  // namespace tarn::testing
