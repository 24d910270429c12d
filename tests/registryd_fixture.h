/*
 * Runs a server program as a child process and turns each HTTP exchange with it into plain values
 * a test can check. RegistrydTest gives a case one key and one store; Registry and Token work on
 * that store through the command-line tool, while Start points a Daemon at it. Daemon reads its
 * port from the child's log before its constructor returns, so Request can follow at once, and a
 * port of 0 means none was found. The free functions below build request bodies and decode what
 * the programs print.
 */
#ifndef TARN_TESTS_REGISTRYD_FIXTURE_H_
#define TARN_TESTS_REGISTRYD_FIXTURE_H_

// What the daemon's process tests share: the real tarn_machine_registryd
// started on loopback over either store (a PostgreSQL server of the test's
// own), curl as its client, and a case's scratch folder, key and store.
// Each test binary runs in a network namespace of its own (registryd_main.cc).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/registry_process.h"
#include "tests/util/child_process.h"
#include "tests/util/pg_server.h"
#include "tests/util/test_util.h"
#include "utils/base/strings.h"

namespace tarn::testing {

using Json = nlohmann::json;

enum class Kind { kSqlite, kPostgres };

inline PgServer& Server() { return SharedPgOrAbort(); }

struct Http {
  int status = 0;
  std::string headers;  // as received, lowercased names
  std::string body;
  // A body that isn't JSON gives a discarded value instead of an exception, so a test fails on its
  // own expectation.
  Json json() const { return Json::parse(body, nullptr, false); }
  // `name` must be given in lower case, since only the received text is lowered for the search.
  // The value keeps its case, the first match wins, and an absent header reads as "".
  std::string Header(std::string_view name) const {
    std::string lower = headers;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    // The newline ties the match to a line's start, so "type" can't match inside "Content-Type".
    // For "x-kept" in "\nX-Kept: before\r\n", `at` is 0 and `from` starts at 0 + 6 + 2 = 8, the
    // space, then moves to 9.
    const size_t at = lower.find("\n" + std::string(name) + ":");
    if (at == std::string::npos) return "";
    size_t from = at + name.size() + 2;
    while (from < headers.size() && headers[from] == ' ') ++from;
    return headers.substr(from, headers.find('\r', from) - from);
  }
};

// Tests fill this by position, as in {"POST", path, token, type, body, headers}, so reordering the
// fields would change what those calls mean.
struct Call {
  std::string method = "GET";
  std::string path;
  std::string token;  // "" for none
  std::string type;   // Content-Type
  // Unset sends no body, whereas an empty string still sends one of zero length.
  std::optional<std::string> body;
  std::vector<std::string> headers;
  std::string cacert;  // https with this CA
};

class Daemon {
 public:
  Daemon(std::vector<std::string> args, const std::string& key,
         std::vector<std::string> env = {}) {
    args.insert(args.begin(), TARN_REGISTRYD_PATH);
    err_ = io_.path() + "/err";
    pid_ = StartChild(args, Environment(env, key), "/dev/null",
                      io_.path() + "/out", err_);
    // Up to 200 polls 25 ms apart, so about five seconds for the child to report its port.
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      const std::string log = ReadFile(err_);
      const size_t at = log.find("listening on ");
      const size_t colon = log.find(':', log.find("127.0.0.1", at));
      if (at != std::string::npos && colon != std::string::npos &&
          log.find('\n', colon) != std::string::npos) {
        port_ = std::atoi(log.c_str() + colon + 1);
        break;
      }
      int status = 0;
      // A child that exits early is reaped here and ends the wait; port_ stays 0, and the cleared
      // pid_ keeps the destructor from waiting for it again.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Daemon() {
    // This runs before io_ is destroyed, so the child is gone before the folder holding its output
    // is.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      WaitChild(pid_);
    }
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string log() const { return ReadFile(err_); }
  // SIGTERM; the exit status.
  int Term() {
    ::kill(pid_, SIGTERM);
    const int status = WaitChild(pid_).status;
    // Tells the destructor that the child has already been reaped.
    pid_ = -1;
    return status;
  }
  void Signal(int number) { ::kill(pid_, number); }
  void Kill() {
    ::kill(pid_, SIGKILL);
    WaitChild(pid_);
    pid_ = -1;
  }

  // Each call has its own scratch folder, so the files of one exchange never mix with another's.
  // With the body and headers sent to files, curl's standard output holds only the status code; it
  // prints 000 when no response came, which gives a status of 0.
  Http Request(const Call& call) const {
    ScratchDir io;
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-sS",
                                     "-o",
                                     io.path() + "/body",
                                     "-D",
                                     io.path() + "/headers",
                                     "-w",
                                     "%{http_code}",
                                     "-X",
                                     call.method,
                                     "--max-time",
                                     "60"};
    if (!call.token.empty()) {
      argv.insert(argv.end(), {"-H", "Authorization: Bearer " + call.token});
    }
    if (!call.type.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: " + call.type});
    }
    for (const std::string& h : call.headers) {
      argv.insert(argv.end(), {"-H", h});
    }
    if (call.body) {
      // --data-binary sends the file as it stands; plain -d would strip the newlines that
      // line-based bodies depend on.
      argv.insert(argv.end(),
                  {"--data-binary", "@" + io.Write("request", *call.body)});
    }
    std::string scheme = "http";
    if (!call.cacert.empty()) {
      argv.insert(argv.end(), {"--cacert", call.cacert});
      scheme = "https";
    }
    argv.push_back(scheme + "://127.0.0.1:" + std::to_string(port_) +
                   call.path);
    Ran ran = RunProgram(argv, "", ChildEnvironment({}));
    Http http;
    http.status = std::atoi(ran.out.c_str());
    // The added newline lets Header find a name on the first line as well.
    http.headers = "\n" + ReadFile(io.path() + "/headers");
    http.body = ReadFile(io.path() + "/body");
    return http;
  }

 private:
  ScratchDir io_;
  std::string err_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class RegistrydTest : public ::testing::TestWithParam<Kind> {
 protected:
  RegistrydTest()
      : key_(scratch_.Write("machine_id.key", kTestKey)),
        db_(GetParam() == Kind::kSqlite ? scratch_.path() + "/machines.db"
                                        : FreshPgDatabase()) {}

  Ran Registry(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {TARN_REGISTRY_PATH, "--db", db_});
    return RunProgram(args, input, Environment({}, key_));
  }

  // The tool's trimmed output is the token. A failed run marks the test as failed but doesn't stop
  // it.
  std::string Token(const std::string& name, const std::string& scopes) {
    Ran ran = Registry({"token", "add", name, "--scope", scopes});
    EXPECT_EQ(ran.status, 0) << ran.err;
    return std::string(utils::Trim(ran.out));
  }

  std::unique_ptr<Daemon> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--db", db_,        "--key-file",
                                     key_,   "--listen", "127.0.0.1:0"};
    // Extra options come after the defaults. Port 0 among those lets the system choose a free
    // port, so daemons can run side by side.
    args.insert(args.end(), extra.begin(), extra.end());
    auto daemon = std::make_unique<Daemon>(args, key_);
    EXPECT_NE(daemon->port(), 0) << daemon->log();
    return daemon;
  }

  // The path is fixed, so a second call in the same case replaces the first key.
  std::string SigningKey() {
    const std::string path = scratch_.path() + "/desk.pem";
    Ran made = RunProgram(
        {"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", path},
        "", ChildEnvironment({}));
    EXPECT_EQ(made.status, 0) << made.err;
    ::chmod(path.c_str(), 0600);
    return path;
  }

  // Must stay declared before key_ and db_, whose initialisers use it; members are initialised in
  // order of declaration.
  ScratchDir scratch_;
  const std::string key_;
  const std::string db_;
};

// What a client of the Python script `script` (in the tests' folder),
// run with `args`, printed: one JSON object.
inline Json PythonClient(const std::string& script,
                         std::vector<std::string> args) {
  args.insert(args.begin(),
              {"/usr/bin/python3", std::string(TARN_TESTS_DIR) + "/" + script});
  Ran ran = RunProgram(args, "", ChildEnvironment({}));
  EXPECT_EQ(ran.status, 0) << ran.err;
  return Json::parse(ran.out, nullptr, false);
}

inline std::string EnrollBody(const std::string& label,
                              const std::string& code) {
  return Json{{"label", label}, {"code", code}}.dump();
}

// Each line of JSON Lines `text`, parsed.
inline std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> rows;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    // Unlike json() above, this throws on a line that isn't JSON, a blank one included.
    rows.push_back(Json::parse(text.substr(at, end - at)));
    // A last line without a newline ends the loop here; npos + 1 would wrap to 0 and start again.
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return rows;
}

// The payload of a list of revocations, decoded.
inline std::string RevocationsPayload(const std::string& file) {
  const std::string begin = "-----BEGIN TARN LICENCE REVOCATIONS-----\n";
  const size_t from = file.find(begin);
  if (from == std::string::npos) return "";
  const size_t to = file.find("-----END", from);
  std::string base64 =
      file.substr(from + begin.size(), to - from - begin.size());
  // openssl's -A reads the base64 as one line, so the line breaks go first.
  std::erase(base64, '\n');
  Ran ran = RunProgram({"/usr/bin/openssl", "base64", "-d", "-A"}, base64,
                       ChildEnvironment({}));
  return ran.out;
}

// Both stores, named "Sqlite" and "Pg" in the test's name.
#define TARN_BOTH_STORES(fixture)                                             \
  INSTANTIATE_TEST_SUITE_P(                                                   \
      BothStores, fixture, ::testing::Values(Kind::kSqlite, Kind::kPostgres), \
      [](const auto& p) {                                                     \
        return std::string(p.param == Kind::kSqlite ? "Sqlite" : "Pg");       \
      })

}  // namespace tarn::testing

#endif  // TARN_TESTS_REGISTRYD_FIXTURE_H_
