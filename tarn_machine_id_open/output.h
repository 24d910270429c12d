#ifndef TARN_TARN_MACHINE_ID_OPEN_OUTPUT_H_
#define TARN_TARN_MACHINE_ID_OPEN_OUTPUT_H_

// One result of tarn_machine_id_open as people or programs read it.

#include <string>
#include <string_view>

#include "tarn_open/key_ring.h"
#include "tarn_open/line_join.h"
#include "tarn_open/open_code.h"

namespace tarn::open_tool {

using tarn::Source;

// `bytes` as a JSON string: quotes and backslashes escaped, control
// characters and 0x7F as escapes, and every byte from 0x80 up as the escape
// of the code point of the same value, so the output is ASCII and each byte
// comes back as one character.
std::string JsonString(std::string_view bytes);

// One result as a block of text, followed by an empty line. Texts from
// outside stand quoted (utils::QuoteForMessage).
std::string FormatText(const Source& source, std::string_view input,
                       const OpenResult& result, const KeyRing& ring);

// One result as one JSON object on one line (see HelpText for the fields).
std::string FormatJson(const Source& source, std::string_view input,
                       const OpenResult& result, const KeyRing& ring);
// The same line appended to `out`, which may hold other lines before it.
void AppendJson(std::string& out, const Source& source, std::string_view input,
                const OpenResult& result, const KeyRing& ring);

}  // namespace tarn::open_tool

#endif  // TARN_TARN_MACHINE_ID_OPEN_OUTPUT_H_
