/*
 * Checks which key files load, what the errors say and which file the environment selects. Loads
 * that might block, or that need another user's rights, go through InChild, which forks and brings
 * the outcome back as text over a pipe; LoadMessage produces that text. The last test changes the
 * environment under ScopedEnv and also calls the base64 and encryption functions, to show that
 * they follow the same setting.
 */
#include "tarn_common/key.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarn_common/base64.h"
#include "tarn_common/tarn_aes.h"
#include "tests/util/test_util.h"
#include "utils/base/strings.h"

namespace tarn {
namespace {

using testing::ScratchDir;

// Distinctive so that a leak of any part of it into a message shows.
constexpr char kSecret[] = "SeCrEtKeY-0123456789-abcdefghijk";

TEST(KeyFileTest, AcceptsExactly32PrintableCharactersAndOneLineBreak) {
  ScratchDir dir;
  struct Case {
    const char* what;
    std::string content;
  };
  // The last case is 16 spaces and 16 characters, 32 in all: only a line break is stripped, never
  // blanks.
  const std::vector<Case> cases = {
      {"bare", kSecret},
      {"LF", std::string(kSecret) + "\n"},
      {"CRLF", std::string(kSecret) + "\r\n"},
      {"spaces count", std::string(16, ' ') + "0123456789abcdef"},
  };
  for (const Case& c : cases) {
    auto key = LoadKeyFile(dir.Write("key", c.content));
    ASSERT_TRUE(key.has_value()) << c.what << ": " << key.error().message;
    // The key bytes carry no terminating zero, so the length has to be given.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key->data()), 32),
              c.content.substr(0, 32))
        << c.what;
  }
}

TEST(KeyFileTest, RefusesOtherContentNamingFileAndProblemOnly) {
  ScratchDir dir;
  std::string s = kSecret;
  struct Case {
    const char* what;
    std::string content;
    const char* problem;
  };
  // Counts in the messages are taken after stripping at most one line break: the secret with two
  // LFs is 34 bytes and is reported as 33. A CR goes only together with an LF after it, so CR
  // alone also gives 33. Reading stops at 35 bytes, so the huge file is reported as "more",
  // without a count.
  const std::vector<Case> cases = {
      {"31 characters", s.substr(0, 31), "holds 31"},
      {"33 characters", s + "x", "holds 33"},
      {"31 and LF", s.substr(0, 31) + "\n", "holds 31"},
      {"two line breaks", s + "\n\n", "holds 33"},
      {"CR alone", s + "\r", "holds 33"},
      {"empty", "", "holds 0"},
      {"bell byte", s.substr(0, 10) + "\a" + s.substr(11), "character 11"},
      {"tab", "\t" + s.substr(1), "character 1"},
      {"DEL", s.substr(0, 31) + "\x7f", "character 32"},
      {"byte 0x80", s.substr(0, 5) + "\x80" + s.substr(6), "character 6"},
      {"huge", std::string(4096, 'k'), "holds more"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Write("key", c.content);
    auto key = LoadKeyFile(path);
    ASSERT_FALSE(key.has_value()) << c.what;
    const std::string& message = key.error().message;
    EXPECT_NE(message.find(utils::QuoteForMessage(path)), std::string::npos)
        << message;
    // Positions count from 1: the bell byte follows ten characters, so it is character 11.
    EXPECT_NE(message.find(c.problem), std::string::npos) << message;
    // "SeCrEt" opens the secret and "kkkk" would come from the huge file, so these two checks
    // cover content leaking from either.
    EXPECT_EQ(message.find("SeCrEt"), std::string::npos) << message;
    EXPECT_EQ(message.find("kkkk"), std::string::npos) << message;
  }
}

// Runs `load` in a child process, as nobody when `as_nobody`, and gives
// what it returned; "<hung>" when it did not end within five seconds.
std::string InChild(const std::function<std::string()>& load,
                    bool as_nobody = false) {
  int fds[2];
  if (::pipe(fds) != 0) return "<no pipe>";
  pid_t child = ::fork();
  // The child leaves through _exit, so it neither returns into the test runner nor flushes output
  // buffers inherited from the parent. SIGALRM, left at its default action, kills it if the load
  // blocks.
  if (child == 0) {
    ::close(fds[0]);
    ::alarm(5);
    // The group changes first, because a process that has given up root may no longer change it.
    // When the tests do not have the rights for this, the child exits with 3 and the caller sees
    // "<child failed>".
    if (as_nobody && (::setresgid(65534, 65534, 65534) != 0 ||
                      ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(3);
    }
    std::string message = load();
    ssize_t n = ::write(fds[1], message.data(), message.size());
    ::_exit(n < 0 ? 4 : 0);
  }
  ::close(fds[1]);
  std::string message;
  char buffer[512];
  // Reading ends when the last write end closes. The parent has closed its own by now, so that
  // happens when the child exits; waiting for the child first could stall on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    message.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only the alarm's signal counts as hanging; another signal or a non-zero exit status is
  // reported as a failed child.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "<hung>";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return message;
}

// Success yields a fixed word, so no key material crosses the pipe.
std::string LoadMessage(const std::string& path) {
  auto key = LoadKeyFile(path);
  return key ? "opened" : key.error().message;
}

TEST(KeyFileTest, MissingFolderOrUnreadableFile) {
  ScratchDir dir;
  auto missing = LoadKeyFile(dir.path() + "/absent.key");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("absent.key\": No such file"),
            std::string::npos)
      << missing.error().message;

  // Root reads any file, so these run as nobody, in a folder nobody may
  // enter: only the file's own mode can refuse it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  struct Case {
    unsigned mode;
    std::string expected;  // "%s": the quoted path
  };
  // For nobody the file's bits for others decide: 0600 has none, 0644 has read.
  const std::vector<Case> cases = {
      {0600, "sealing key file %s: Permission denied"},
      {0644, "opened"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Write("key", kSecret, c.mode);
    std::string expected = c.expected;
    if (size_t at = expected.find("%s"); at != std::string::npos) {
      expected.replace(at, 2, utils::QuoteForMessage(path));
    }
    EXPECT_EQ(InChild([&] { return LoadMessage(path); }, /*as_nobody=*/true),
              expected)
        << std::oct << c.mode;
  }
}

TEST(KeyFileTest, RefusesWhatIsNotARegularFileWithoutOpeningIt) {
  ScratchDir dir;
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait until the
  // alarm and show up as "<hung>".
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string socket_path = dir.path() + "/socket";
  int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly smaller leaves room for a terminating zero, which the zero-initialised address
  // already holds.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address),
                   sizeof address),
            0);
  ASSERT_EQ(::listen(socket, 1), 0);
  // The expected kind for the link is that of its target, so the check must follow symlinks rather
  // than report the link itself.
  std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);

  struct Case {
    std::string path;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {fifo, "a FIFO"},          {link, "a FIFO"},
      {socket_path, "a socket"}, {"/dev/zero", "a character device"},
      {dir.path(), "a folder"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InChild([&] { return LoadMessage(c.path); }),
              "sealing key file " + utils::QuoteForMessage(c.path) + ": " +
                  c.kind + ", not a regular file");
  }
  ::close(socket);
}

TEST(KeyFileTest, PathIsQuotedAndEscapedInMessages) {
  ScratchDir dir;
  // The name holds an ESC and a line break followed by text that looks like the start of another
  // message. Escaped and quoted, it must stay on one line inside the path.
  const std::string name = "k\x1b[31m\nsealing key file forged";
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nullopt: no such file
    const char* problem;
  };
  // The order matters: both cases use one path, and the second creates the file that the first
  // needs to be absent.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ": No such file or directory"},
      {"too short", "short", ": must hold exactly 32 characters, holds 5"},
  };
  for (const Case& c : cases) {
    std::string path = dir.path() + "/" + name;
    if (c.content) dir.Write(name, *c.content);
    auto key = LoadKeyFile(path);
    ASSERT_FALSE(key.has_value()) << c.what;
    EXPECT_EQ(key.error().message, "sealing key file \"" + dir.path() +
                                       "/k\\x1b[31m\\nsealing key file "
                                       "forged\"" +
                                       c.problem)
        << c.what;
  }
}

// Sets or unsets an environment variable for a scope, and puts back what
// was there before whatever way the scope is left.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    // The value is copied because the text getenv points to may be gone after the next setenv. An
    // optional keeps "was empty" apart from "was unset".
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
  void Unset() { ::unsetenv(name_); }

 private:
  // Not copied, so the name must outlive this object; a string literal does.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(KeyFileTest, DeploymentSettingChoosesTheFile) {
  ScratchDir dir;
  ScopedEnv setting("TARN_MACHINE_ID_KEY_FILE");
  std::string path = dir.Write("deployed.key", kSecret);
  setting.Set(path);
  EXPECT_EQ(KeyFilePath(), path);
  // Kept for the end of the test, where the same text is opened again without a usable key.
  std::string printed = Base64Encode("abc");
  EXPECT_EQ(Base64Decode(printed).text, "abc");

  setting.Set(dir.path() + "/none");
  // The new path counts at once, although the calls above succeeded with the old one, and failure
  // here shows only as empty text. Encrypt below reports the reason and names the file.
  EXPECT_EQ(Base64Encode("abc"), "");
  auto sealed = Encrypt("abc");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_NE(sealed.error().message.find(dir.path() + "/none"),
            std::string::npos);
  EXPECT_FALSE(Decrypt(std::string(20, 'x')).has_value());
  // Opening without a key is a dropped error: empty text, no decoding error.
  Opened opened = Base64Decode(printed);
  EXPECT_FALSE(opened.error.has_value());
  EXPECT_EQ(opened.text, "");

  // Empty counts as unset.
  setting.Set("");
  EXPECT_EQ(KeyFilePath(), TARN_DEFAULT_KEY_FILE);
  setting.Unset();
  EXPECT_EQ(KeyFilePath(), TARN_DEFAULT_KEY_FILE);
}

}  // namespace
}  // namespace tarn
