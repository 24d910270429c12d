/*
 * Starts programs with fork and execve, their standard streams tied to files, and collects how
 * they ended. A caller builds the environment with ChildEnvironment, passes it to StartChild and
 * gives the pid to WaitChild, which reaps the child, so one wait per pid. StartFedChild puts a
 * named pipe in place of the input file and keeps its writing end open in the result.
 * FileComesToHold lets a test wait for a running child's output before it goes on.
 */
#include "tests/util/child_process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "utils/base/scoped.h"
#include "utils/base/write_all.h"

namespace tarn::testing {

std::vector<std::string> ChildEnvironment(
    const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  for (const std::string& entry : extra) {
    // The '=' is kept in the name, so an entry "PATH=/x" removes the earlier PATH but would leave
    // one called PATH_EXTRA.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env,
                  [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

pid_t StartChild(const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, const std::string& in,
                 const std::string& out, const std::string& err,
                 const Mounts& mounts) {
  // Everything the child needs is made before fork: the test binary may
  // have threads, and only async-signal-safe calls are allowed after it.
  std::vector<std::string> environment = env;
  // execve wants null-ended arrays of pointers. These point into argv and environment, so both
  // must stay unchanged until the child has executed.
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The parent opens the files but the child checks them, so a failure shows as exit status 126
  // and not as a pid of -1. If `in` is a pipe, this open waits until someone holds its writing
  // end.
  utils::ScopedFd in_fd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  utils::ScopedFd out_fd(
      ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  utils::ScopedFd err_fd(
      ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const char* read_only = mounts.read_only.c_str();
  const char* emptied = mounts.emptied.c_str();

  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!in_fd || !out_fd || !err_fd) ::_exit(126);
  // Mounts are made private first; where / is shared, they would otherwise spread to the namespace
  // the test runs in.
  if (*read_only != '\0' || *emptied != '\0') {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(125);
    }
  }
  // A bind mount ignores the read-only flag when it is made, so a second call remounts it. The
  // output files were opened before this and stay writable even inside that folder.
  if (*read_only != '\0' &&
      (::mount(read_only, read_only, nullptr, MS_BIND, nullptr) != 0 ||
       ::mount(nullptr, read_only, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
               nullptr) != 0)) {
    ::_exit(125);
  }
  if (*emptied != '\0' &&
      ::mount("/dev/null", emptied, nullptr, MS_BIND, nullptr) != 0) {
    ::_exit(125);
  }
  // dup2 leaves the new descriptors open across execve.
  ::dup2(in_fd.get(), 0);
  ::dup2(out_fd.get(), 1);
  ::dup2(err_fd.get(), 2);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

ChildExit WaitChild(pid_t pid) {
  ChildExit exit;
  int status = 0;
  rusage usage{};
  // A negative pid must not reach wait4, where -1 means any child and would reap someone else's.
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return exit;
  // A child killed by SIGKILL, signal 9, gives 128 + 9 = 137, as a shell reports it.
  exit.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  exit.max_rss_kb = usage.ru_maxrss;
  return exit;
}

FedChild StartFedChild(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env,
                       const std::string& fifo, std::string_view written,
                       const std::string& out, const std::string& err) {
  FedChild child;
  if (::mkfifo(fifo.c_str(), 0600) != 0) return child;
  // Read-write: opening a pipe's writing end alone would wait for a reader.
  child.input = utils::ScopedFd(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  if (!child.input) return child;
  // The pipe is already open for writing here, so StartChild's open for reading returns at once.
  // O_CLOEXEC keeps that descriptor out of the executed program, which would otherwise hold a
  // writing end itself and never see the end of its input.
  child.pid = StartChild(argv, env, fifo, out, err);
  // In one write, as a fast writer hands several lines over at once.
  if (utils::WriteAll(child.input.get(), written) != 0) child.input.reset();
  return child;
}

bool FileComesToHold(const std::string& path, std::string_view text,
                     int seconds) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    if (content.str().find(text) != std::string::npos) return true;
    // The deadline is checked after the read, so even zero seconds give one look. A file that does
    // not exist yet reads as empty and is tried again.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tarn::testing
