#include "tarn_common/key.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tarn_common/base64.h"
#include "tarn_common/tarn_aes.h"
#include "tests/util/test_util.h"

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
  const std::vector<Case> cases = {
      {"bare", kSecret},
      {"LF", std::string(kSecret) + "\n"},
      {"CRLF", std::string(kSecret) + "\r\n"},
      {"spaces count", std::string(16, ' ') + "0123456789abcdef"},
  };
  for (const Case& c : cases) {
    auto key = LoadKeyFile(dir.Write("key", c.content));
    ASSERT_TRUE(key.has_value()) << c.what << ": " << key.error().message;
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
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find(c.problem), std::string::npos) << message;
    EXPECT_EQ(message.find("SeCrEt"), std::string::npos) << message;
    EXPECT_EQ(message.find("kkkk"), std::string::npos) << message;
  }
}

TEST(KeyFileTest, MissingFolderOrUnreadableFile) {
  ScratchDir dir;
  auto missing = LoadKeyFile(dir.path() + "/absent.key");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("absent.key: No such file"),
            std::string::npos)
      << missing.error().message;

  auto folder = LoadKeyFile(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().message.find("not a regular file"),
            std::string::npos);

  // Root reads any file, so the unreadable case runs as nobody.
  std::string path = dir.Write("key", kSecret, 0600);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    auto key = LoadKeyFile(path);
    std::string message = key ? "opened" : key.error().message;
    ssize_t n = ::write(fds[1], message.data(), message.size());
    ::_exit(n < 0 ? 4 : 0);
  }
  ::close(fds[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    message.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(message, "sealing key file " + path + ": Permission denied");
}

TEST(KeyFileTest, DeploymentSettingChoosesTheFile) {
  ScratchDir dir;
  std::string path = dir.Write("deployed.key", kSecret);
  ::setenv("TARN_MACHINE_ID_KEY_FILE", path.c_str(), 1);
  EXPECT_EQ(KeyFilePath(), path);
  std::string printed = Base64Encode("abc");
  EXPECT_EQ(Base64Decode(printed).text, "abc");

  ::setenv("TARN_MACHINE_ID_KEY_FILE", (dir.path() + "/none").c_str(), 1);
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

  ::unsetenv("TARN_MACHINE_ID_KEY_FILE");
  EXPECT_EQ(KeyFilePath(), "/etc/tarn/machine_id.key");
}

}  // namespace
}  // namespace tarn
