/*
 * Runs a private PostgreSQL server by calling its own programs as an unprivileged user, because
 * the server refuses to run as root. PgServer::Start makes the folder, runs initdb and calls
 * StartServer, which Restart uses again after Kill. The programs go through RunAsUser, whose log
 * files supply the error texts. SharedPg keeps one server for the whole process, and
 * FreshPgDatabase adds a numbered database to it per call. The test itself needs the right to
 * change owners and user ids.
 */
#include "tests/util/pg_server.h"

#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/util/test_util.h"
#include "utils/base/scoped.h"

namespace tarn::testing {
namespace {

// The first is a system account, the second a role inside the database. They may differ because
// neither trust nor scram-sha-256 compares the two.
constexpr char kUser[] = "nobody";
constexpr char kRole[] = "tarn";

// Runs argv as kUser with its output (both streams) appended to `log`;
// gives the exit status, or -1 when it could not run.
int RunAsUser(const std::vector<std::string>& argv, const std::string& log) {
  // Everything the child needs is made before fork: the test binary may
  // have threads, and only async-signal-safe calls are allowed after it.
  const passwd* pw = ::getpwnam(kUser);
  if (pw == nullptr) return -1;
  // The ids are copied out before fork: getpwnam keeps its result in static storage and may not be
  // called in the child.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A fixed environment keeps PG* variables of the test run from changing what the PostgreSQL
  // programs do.
  char home[] = "HOME=/tmp";
  char path[] = "PATH=/usr/bin:/bin";
  char* env[] = {home, path, nullptr};
  // Opened with the test's own rights, so the target user needs none on the file. Appending lets
  // initdb and every later pg_ctl call share setup.log.
  utils::ScopedFd out(
      ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if (out) {
      ::dup2(out.get(), 1);
      ::dup2(out.get(), 2);
    }
    // The groups go first: once setuid has given up root, the process may no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(126);
    }
    ::execve(args[0], args.data(), env);
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt waitpid, so it is called again until the child has been reaped.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // The child's own 126 and 127 come back as they are and a death by signal as -1, so callers need
  // only compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The socket closes on return; the server binds the port a moment later.
int FreeLoopbackPort() { return BindLoopback(/*listen=*/false).port; }

// FTW_DEPTH visits a folder's contents before the folder, which remove can delete only when empty.
// FTW_PHYS does not follow symbolic links, so their targets survive.
void RemoveTree(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        return ::remove(p);
      },
      16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

std::string PgBinDir() {
  glob_t found{};
  std::string dir;
  if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0 &&
      found.gl_pathc > 0) {
    // glob sorts its matches as text, so with versions 15 and 17 installed the last one is 17.
    // Cutting the 7 characters of "/initdb" leaves the bin folder.
    dir = found.gl_pathv[found.gl_pathc - 1];
    dir.resize(dir.size() - std::string("/initdb").size());
  }
  ::globfree(&found);
  return dir;
}

std::expected<std::unique_ptr<PgServer>, std::string> PgServer::Start(
    const Options& options) {
  // Owned from the start, so each early return below runs the destructor, which removes whatever
  // the folder holds by then.
  std::unique_ptr<PgServer> server(new PgServer());
  std::string templ = "/tmp/tarn-pg-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    return std::unexpected("mkdtemp failed");
  }
  server->dir_ = templ;
  server->data_ = templ + "/data";
  server->tcp_ = options.tcp;
  server->password_ = options.password;
  // Without TCP the port only names the socket file in this server's own folder, so several
  // servers can use 5432 side by side.
  server->port_ = options.tcp ? FreeLoopbackPort() : 5432;
  const passwd* pw = ::getpwnam(kUser);
  // mkdtemp makes the folder for its owner alone; initdb, running as kUser, could not create the
  // data folder in it otherwise.
  if (pw == nullptr || ::chown(templ.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    return std::unexpected("cannot hand the scratch folder to " +
                           std::string(kUser));
  }
  const std::string bin = PgBinDir();
  if (bin.empty()) return std::unexpected("no PostgreSQL server installed");
  const std::string log = templ + "/setup.log";
  std::vector<std::string> initdb = {
      bin + "/initdb", "-D",        server->data_,     "-U",
      kRole,           "--no-sync", "--encoding=UTF8", "--locale=C.UTF-8"};
  if (options.password.empty()) {
    initdb.push_back("--auth=trust");
  } else {
    std::string pwfile = templ + "/pwfile";
    WriteFile(pwfile, options.password + "\n", 0600);
    if (::chown(pwfile.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      return std::unexpected("cannot hand the password file over");
    }
    initdb.push_back("--auth=scram-sha-256");
    initdb.push_back("--pwfile=" + pwfile);
  }
  if (RunAsUser(initdb, log) != 0) {
    // The log is copied into the error here because the folder is deleted when the function
    // returns.
    return std::unexpected("initdb failed:\n" + ReadFile(log));
  }
  std::string why;
  if (!server->StartServer(&why)) return std::unexpected(why);
  return server;
}

bool PgServer::StartServer(std::string* why) {
  const std::string bin = PgBinDir();
  const std::string log = dir_ + "/server.log";
  // pg_ctl hands this string to a shell, which turns '' into an empty listen_addresses: no TCP at
  // all. Turning fsync off risks data only if the machine itself crashes, so a Kill followed by
  // Restart still recovers.
  std::string settings =
      "-k " + dir_ + " -p " + std::to_string(port_) +
      " -c fsync=off -c listen_addresses=" + (tcp_ ? "127.0.0.1" : "''");
  // With -w, pg_ctl returns once the server accepts connections, or fails after 60 seconds, so
  // status 0 means it is ready for use.
  int status = RunAsUser({bin + "/pg_ctl", "-D", data_, "-l", log, "-w", "-t",
                          "60", "-o", settings, "start"},
                         dir_ + "/setup.log");
  running_ = status == 0;
  if (!running_ && why != nullptr) {
    *why = "the server did not start:\n" + ReadFile(dir_ + "/setup.log") +
           ReadFile(log);
  }
  return running_;
}

PgServer::~PgServer() {
  // The server must stop before its folder is removed under it.
  if (running_) Kill();
  RemoveTree(dir_);
}

void PgServer::Kill() {
  // An immediate stop skips the shutdown checkpoint, so the next start has to replay the
  // write-ahead log.
  RunAsUser(
      {PgBinDir() + "/pg_ctl", "-D", data_, "-m", "immediate", "-w", "stop"},
      dir_ + "/setup.log");
  running_ = false;
}

bool PgServer::Restart() { return StartServer(nullptr); }

std::string PgServer::SocketUri(const std::string& database) const {
  // The socket folder is the URI's host, percent-encoded.
  std::string host;
  // A plain slash would end the host part, so /tmp/tarn-pg-Ab12Cd becomes %2Ftmp%2Ftarn-pg-Ab12Cd.
  // The rest of the name has only letters, digits and hyphens, which need no encoding.
  for (char c : dir_) {
    if (c == '/') {
      host += "%2F";
    } else {
      host += c;
    }
  }
  return "postgresql://" + std::string(kRole) + "@" + host + ":" +
         std::to_string(port_) + "/" + database;
}

std::string PgServer::TcpUri(const std::string& database) const {
  return "postgresql://" + std::string(kRole) +
         "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::expected<std::string, std::string> PgServer::Psql(
    const std::string& database, const std::string& sql) const {
  // RunAsUser appends, so the last call's output has to go first. The file is one per server, so
  // two calls must not overlap. It takes both streams, so a notice would appear among the rows.
  const std::string out = dir_ + "/psql.out";
  ::unlink(out.c_str());
  std::vector<std::string> argv = {PgBinDir() + "/psql",
                                   "-X",
                                   "-q",
                                   "-A",
                                   "-t",
                                   "-v",
                                   "ON_ERROR_STOP=1",
                                   "-d",
                                   SocketUri(database),
                                   "-c",
                                   sql};
  if (!password_.empty()) {
    // psql reads the password from a file of its own, never the command line.
    std::string pass = dir_ + "/pgpass";
    // The stars match any host, port, database and user. libpq ignores a password file that others
    // can read, hence 0600, and psql runs as kUser, hence the change of owner.
    WriteFile(pass, "*:*:*:*:" + password_ + "\n", 0600);
    const passwd* pw = ::getpwnam(kUser);
    if (pw == nullptr || ::chown(pass.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      return std::unexpected("cannot hand the password file over");
    }
    // RunAsUser passes a fixed environment, so env is put before psql to add the variable.
    argv.insert(argv.begin(), {"/usr/bin/env", "PGPASSFILE=" + pass});
  }
  int status = RunAsUser(argv, out);
  std::string text = ReadFile(out);
  if (status != 0) return std::unexpected(text);
  return text;
}

bool PgServer::CreateDatabase(const std::string& name) const {
  // The quotes keep the case of the name. The command goes through "postgres", a database initdb
  // always makes.
  return Psql("postgres", "CREATE DATABASE \"" + name + "\"").has_value();
}

PgServer* SharedPg(std::string* why) {
  static std::string error;
  // Runs once, on the first call. A failed start is remembered too: later calls get nullptr and
  // the same error without another try.
  static std::unique_ptr<PgServer> server = [] {
    auto started = PgServer::Start();
    if (!started) {
      error = started.error();
      return std::unique_ptr<PgServer>();
    }
    return std::move(*started);
  }();
  if (!server && why != nullptr) *why = error;
  return server.get();
}

PgServer& SharedPgOrAbort() {
  std::string why;
  PgServer* server = SharedPg(&why);
  if (server == nullptr) {
    ADD_FAILURE() << "no PostgreSQL server: " << why;
    std::abort();
  }
  return *server;
}

std::string FreshPgDatabase() {
  static int next = 0;
  std::string why;
  PgServer* server = SharedPg(&why);
  if (server == nullptr) {
    ADD_FAILURE() << "no PostgreSQL server: " << why;
    return "";
  }
  // The first call gives case_1, the next case_2. Nothing drops them; they go with the shared
  // server. The counter has no lock, so call this from one thread at a time.
  const std::string name = "case_" + std::to_string(++next);
  if (!server->CreateDatabase(name)) {
    ADD_FAILURE() << "cannot create database " << name;
    return "";
  }
  return server->SocketUri(name);
}

}  // namespace tarn::testing
