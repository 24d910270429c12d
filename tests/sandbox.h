#ifndef TARN_TESTS_SANDBOX_H_
#define TARN_TESTS_SANDBOX_H_

// Runs the built tool as an operator would, on a host made for the case:
// a fresh network, mount and PID namespace (so every process started in it
// dies with it), a private /sys/class holding the product UUID file the case
// asks for, and a sealing key known to the test.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tarn::testing {

// The sealing key the sandbox deploys; Open() below uses it too.
inline constexpr char kTestKey[] = "test-key: 32 printable chars ok!";

struct Host {
  // Shell commands (sh) run as root inside the namespace before the tool,
  // after `set -e` and after the helpers of tests/sandbox_lib.sh are
  // sourced. The loopback interface is already up. $T is the case's scratch
  // folder; $TESTS the source folder of the tests; $HELPERS the folder of
  // the built test helpers.
  std::string setup;
  // Content of /sys/class/dmi/id/product_uuid; nullopt: no DMI folder.
  std::optional<std::string> product_uuid =
      "4c4c4544-0042-3510-8053-b7c04f4e3232\n";
  mode_t product_uuid_mode = 0444;
  // Runs the tool as nobody instead of root.
  bool unprivileged = false;
  // "NAME=value" entries for the tool's environment (which is otherwise
  // PATH, the key setting, and TARN_MACHINE_ID_IP_SERVICE=127.0.0.1:8080).
  std::vector<std::string> env;
  // Words placed before the tool on its command line, e.g. a helper that
  // installs a seccomp filter and then execs the rest.
  std::vector<std::string> wrapper;
  // Words placed after the tool on its command line, as they are.
  std::vector<std::string> args;
  // Starts the tool with standard output closed.
  bool stdout_closed = false;
  // Seconds after which the whole case is killed.
  int timeout_seconds = 120;
};

struct Outcome {
  std::string out;        // the tool's standard output
  std::string err;        // the tool's standard error
  int status = -1;        // the tool's exit status
  std::string dir;        // the case's scratch folder (fixture logs live there)
  std::string setup_log;  // what the setup and sandbox themselves printed
};

// Path of the built tarn_machine_id.
std::string ToolPath();

// Runs `binary` (default: the tool) on `host`. Fails the current test (and
// returns status -1) when the sandbox itself cannot be made: a namespace
// case never skips.
Outcome RunTool(const Host& host, const std::string& binary = ToolPath());

// The encoded line of a normal report "machine code: \n\n<code>\n";
// nullopt when `out` is not one.
std::optional<std::string> CodeOf(const std::string& out);

// Opens a printed code with kTestKey; nullopt on a decoding error.
std::optional<std::string> Open(const std::string& printed);

// Reads a file of the case's scratch folder; empty when missing.
std::string ReadScratch(const Outcome& run, const std::string& name);

}  // namespace tarn::testing

#endif  // TARN_TESTS_SANDBOX_H_
