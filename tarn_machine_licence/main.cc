// tarn_machine_licence: checks a signed licence on the host it is for.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_machine_licence/arguments.h"
#include "tarn_machine_licence/format.h"
#include "tarn_machine_licence/run.h"
#include "utils/base/error_value.h"
#include "utils/base/write_all.h"

namespace {

// Exit status when no verdict could be given or the output could not be written; 1 is kept for a
// licence that was checked and found not valid.
constexpr int kFailed = 2;

void Complain(std::string_view message) {
  std::string line = "tarn_machine_licence: ";
  line += message;
  line += '\n';
  utils::WriteAll(STDERR_FILENO, line);
}

bool Print(const std::string& text) {
  if (int err = utils::WriteAll(STDOUT_FILENO, text); err != 0) {
    Complain(utils::PosixError("writing standard output", err).message);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  namespace tool = tarn::licence_tool;
  // With argc at 0 both ends of the range are argv, so the list is empty; otherwise the program
  // name is skipped.
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = tool::ParseArguments(args);
  if (!options) {
    Complain(options.error().message);
    Complain("try \"tarn_machine_licence --help\"");
    return kFailed;
  }
  if (options->help || options->version) {
    return Print(options->help ? tool::HelpText() : tool::VersionText())
               ? 0
               : kFailed;
  }
  auto report =
      tool::Check(*options, [](const char* name) { return std::getenv(name); });
  if (!report) {
    Complain(report.error().message);
    return kFailed;
  }
  // Output that cannot be written exits with 2 whatever the verdict was.
  if (!Print(options->json ? tool::FormatJson(*report)
                           : tool::FormatText(*report))) {
    return kFailed;
  }
  // Scripts can tell the outcomes apart: 0 means valid, 1 any other verdict.
  return report->verdict == tarn::licence::Verdict::kValid ? 0 : 1;
}
