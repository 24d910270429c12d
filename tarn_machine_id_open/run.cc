/*
 * Runs the tool from arguments to exit status. Help and version are answered before keys are
 * loaded; after that, codes come from the arguments or, if there are none, from standard input
 * through a LineSession that may join lines. Both ways end in the same report callback, which
 * writes the result and remembers whether every code opened.
 */
#include "tarn_machine_id_open/run.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tarn_common/tarn_aes.h"
#include "tarn_machine_id_open/help.h"
#include "tarn_machine_id_open/options.h"
#include "tarn_machine_id_open/output.h"
#include "tarn_open/key_ring.h"
#include "tarn_open/line_join.h"
#include "utils/base/buffered_output.h"
#include "utils/base/error_value.h"
#include "utils/base/line_reader.h"
#include "utils/base/write_all.h"

namespace tarn::open_tool {
namespace {

// Whether more input arrives at `fd` within a moment, as when a person
// pastes several lines at once.
bool InputPending(int fd) {
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, /*timeout_ms=*/100);
  } while (ready < 0 && errno == EINTR);
  // Only a timeout counts as nothing pending. A poll error or a hangup returns true, which leaves
  // it to the next read to meet the condition.
  return ready != 0;
}

void Complain(std::string_view message) {
  std::string line(kProgramName);
  line += ": ";
  line += message;
  line += '\n';
  utils::WriteAll(STDERR_FILENO, line);
}

}  // namespace

int Run(std::span<const std::string_view> args) {
  auto options = ParseArguments(args);
  if (!options) {
    Complain(options.error().message);
    Complain("try \"tarn_machine_id_open --help\"");
    return 2;
  }
  if (options->help)
    return utils::WriteAll(STDOUT_FILENO, HelpText()) == 0 ? 0 : 2;
  if (options->version) {
    return utils::WriteAll(STDOUT_FILENO, VersionText()) == 0 ? 0 : 2;
  }

  InitCryptoWithoutTls();
  LoadedKeyRing loaded = LoadKeyRing(options->key_files);
  // Complaints about keys do not stop the run as long as the ring holds at least one key.
  for (const std::string& complaint : loaded.complaints) Complain(complaint);
  KeyRing& ring = loaded.ring;
  if (ring.size() == 0) {
    Complain("no key to open codes with");
    return 2;
  }

  utils::BufferedOutput output(STDOUT_FILENO);
  bool all_opened = true;
  auto report = [&](const Source& source, std::string_view input,
                    const OpenResult& result) {
    if (options->json) {
      output.WriteWith([&](std::string& out) {
        AppendJson(out, source, input, result, ring);
      });
    } else {
      output.Write(FormatText(source, input, result, ring));
    }
    // Once one code fails to open this stays false, which turns the exit status from 0 to 1.
    all_opened = all_opened && result.verdict == OpenVerdict::kOpened;
  };

  if (!options->codes.empty()) {
    for (const CodeArgument& code : options->codes) {
      report(Source{false, code.place, 1}, code.text, ring.Open(code.text));
    }
  } else {
    LineSession session(ring, report);
    utils::LineReader reader(STDIN_FILENO, kMaxLineBytes);
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    for (;;) {
      // A person at a terminal sees each result before typing the next
      // code; a pause in the typing ends any join.
      if (!reader.LineReady()) {
        // Reading may block now, so finished results are flushed first. Piped input skips the
        // pause test, so slow delivery does not end a join.
        if (terminal && !InputPending(STDIN_FILENO)) session.Finish();
        output.Flush();
      }
      auto line = reader.Next();
      if (!line) {
        // Lines fed before the read error still get their results, written ahead of the complaint.
        session.Finish();
        output.Flush();
        Complain(line.error().message);
        return 2;
      }
      if (!*line) break;
      session.Feed((*line)->text, (*line)->cut);
    }
    // The last lines may still be waiting for a continuation, which the end of input rules out.
    session.Finish();
  }
  output.Flush();
  // A failed write outranks the verdicts: the status is 2 even when every code opened.
  if (output.error() != 0) {
    Complain(utils::PosixError("writing the results", output.error()).message);
    return 2;
  }
  return all_opened ? 0 : 1;
}

}  // namespace tarn::open_tool
