#ifndef TARN_TARN_MACHINE_ID_OPEN_OPEN_TOOL_H_
#define TARN_TARN_MACHINE_ID_OPEN_OPEN_TOOL_H_

// tarn_machine_id_open: opens printed machine codes and reports a verdict
// for each. main() only hands its arguments to Run(); the pieces, kept apart
// from the system so that tests can feed them, are the command line
// (options.h), the help (help.h), the output forms (output.h), the line
// reader (line_reader.h) and the run (run.h). Opening and line joining are
// the receiving library's (tarn_open/).

#include "tarn_machine_id_open/help.h"
#include "tarn_machine_id_open/options.h"
#include "tarn_machine_id_open/output.h"
#include "tarn_machine_id_open/run.h"
#include "tarn_open/line_join.h"
#include "utils/base/line_reader.h"

namespace tarn::open_tool {

using tarn::kMaxJoinedLines;
using tarn::kMaxLineBytes;
using tarn::LineSession;

}  // namespace tarn::open_tool

#endif  // TARN_TARN_MACHINE_ID_OPEN_OPEN_TOOL_H_
