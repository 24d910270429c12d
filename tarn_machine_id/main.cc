// tarn_machine_id: prints this host's sealed machine code.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

#include "tarn_common/base64.h"
#include "tarn_common/get_machine_id.h"
#include "tarn_common/key.h"
#include "utils/base/buffered_output.h"
#include "utils/base/error_value.h"
#include "utils/log/logger.h"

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

// The report on standard output: one message per write, a line break added.
// A line that could not be written makes the report useless to whoever
// collects it, so the first failure is kept and later lines are not
// attempted (BufferedOutput writes nothing after one); the remaining steps
// still run.
class Report {
 public:
  void Write(std::string_view message) {
    out_.Write(message);
    out_.Write("\n");
    out_.Flush();
  }

  // 0, or writes the one record saying the report is lost and gives 1.
  int Status() const {
    if (out_.error() == 0) return 0;
    utils::log::Error("write report:",
                      utils::PosixError("standard output", out_.error()));
    return 1;
  }

 private:
  utils::BufferedOutput out_{STDOUT_FILENO};
};

}  // namespace

int main() {
  OpenMissingStandardStreams();
  // Before libcurl sets OpenSSL up. A run ends right after its report, so
  // freeing OpenSSL's tables at exit is wasted; and the table of legacy
  // cipher and digest names, which nothing here looks names up in, would
  // cost a run more than its sealing (it is copied into the name map at the
  // first cipher fetch). TLS on a redirect fetches by its own names.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                      nullptr);
  // A reader that went away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  Report report;
  const std::string code = tarn::GetMachineCode();
  if (code.empty()) {
    report.Write(kNoMachineCode);
    return report.Status();
  }

  auto key = tarn::LoadKey();
  std::string printed;
  if (key) {
    printed = tarn::Base64Encode(*key, code);
  } else {
    utils::log::Error("seal machine code:", key.error());
  }
  report.Write(kLabel);
  report.Write(printed);

  const tarn::Opened opened =
      key ? tarn::Base64Decode(*key, printed) : tarn::Opened{};
  if (opened.error || opened.text.empty()) report.Write(kVerificationFailed);
  return report.Status();
}
