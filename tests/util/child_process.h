#ifndef TARN_TESTS_UTIL_CHILD_PROCESS_H_
#define TARN_TESTS_UTIL_CHILD_PROCESS_H_

// Running a built tool as a child of a process test: its environment, its
// standard streams in files, and what it alone sees mounted differently.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "utils/base/scoped.h"

namespace tarn::testing {

// PATH, this run's sanitizer settings (so that a sanitized tool reports as
// the suite does), then `extra` in order, each entry replacing any earlier
// one of the same name.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::string>& extra);

// What one child alone sees changed, in a mount namespace of its own.
struct Mounts {
  std::string read_only;  // a folder mounted read-only
  std::string emptied;    // a file that reads as empty
};

// Starts argv[0] (a path) with `env`, standard input from the file `in`,
// standard output and error into the files `out` and `err` (created or
// truncated); its pid, or -1. The child exits 125 when `mounts` cannot be
// made, 126 when a stream cannot be opened, 127 when it cannot execute.
pid_t StartChild(const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, const std::string& in,
                 const std::string& out, const std::string& err,
                 const Mounts& mounts = {});

struct ChildExit {
  // The exit status, 128 + the signal's number when one ended it, -1 when
  // there was no such child.
  int status = -1;
  long max_rss_kb = 0;
};
ChildExit WaitChild(pid_t pid);

// A child whose standard input stays open after `written`, as a terminal
// or a slow pipe does: it reads that, then waits for more until `input`
// closes. `fifo` is a path for the pipe, made here.
struct FedChild {
  pid_t pid = -1;
  utils::ScopedFd input;
};
FedChild StartFedChild(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env,
                       const std::string& fifo, std::string_view written,
                       const std::string& out, const std::string& err);

// Whether the file at `path` came to hold `text` within `seconds`.
bool FileComesToHold(const std::string& path, std::string_view text,
                     int seconds);

}  // namespace tarn::testing

#endif  // TARN_TESTS_UTIL_CHILD_PROCESS_H_
