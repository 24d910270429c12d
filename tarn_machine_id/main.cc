// tarn_machine_id: prints this host's sealed machine code.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

#include "tarn_common/base64.h"
#include "tarn_common/get_machine_id.h"
#include "tarn_common/key.h"
#include "utils/log/logger.h"
#include "utils/base/write_all.h"

namespace {

constexpr std::string_view kNoMachineCode =
    "没有正确的机器码，请与相关技术人员联系";
constexpr std::string_view kLabel = "machine code: \n";
constexpr std::string_view kVerificationFailed = "解码错误验证错误！";

// A standard stream that is closed at start would hand its number to the
// next file or socket we open, and the report would land there.
void OpenMissingStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      ::open("/dev/null", O_RDWR);  // takes the lowest free number: fd
    }
  }
}

// One message, one write, a line break added. Failures are ignored: the
// report is best effort and the exit status stays 0.
void WriteMessage(std::string_view message) {
  std::string line(message);
  line += '\n';
  utils::WriteAll(STDOUT_FILENO, line);
}

}  // namespace

int main() {
  OpenMissingStandardStreams();
  // A reader that went away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string code = tarn::GetMachineCode();
  if (code.empty()) {
    WriteMessage(kNoMachineCode);
    return 0;
  }

  auto key = tarn::LoadKey();
  std::string printed;
  if (key) {
    printed = tarn::Base64Encode(*key, code);
  } else {
    utils::log::Error("seal machine code:", key.error());
  }
  WriteMessage(kLabel);
  WriteMessage(printed);

  const tarn::Opened opened =
      key ? tarn::Base64Decode(*key, printed) : tarn::Opened{};
  if (opened.error || opened.text.empty()) WriteMessage(kVerificationFailed);
  return 0;
}
