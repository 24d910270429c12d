/*
 * Builds the help and version texts and returns them as strings. The help is fixed text before and
 * after a warnings section that is generated from the library's tables of warnings, placeholder
 * UUIDs and hypervisor ranges. WarningsText turns each warning into one paragraph and Wrap sets it
 * in two columns, so a new table entry appears in the help without an edit here.
 */
#include "tarn_machine_id_open/help.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>

#include "tarn_open/open_code.h"
#include "utils/base/strings.h"

namespace tarn::open_tool {
namespace {

// `words` broken into lines of at most 79 columns, the first starting after
// `first` and every later one after `indent` spaces.
std::string Wrap(std::string_view first, size_t indent,
                 std::string_view words) {
  std::string out(first);
  // `first` counts towards the 79 columns, so the first line breaks at the same margin as the
  // later ones.
  size_t column = out.size();
  // True while no word stands on the current line yet. It suppresses the joining space, so `first`
  // has to bring its own gap, and it suppresses the line break, so a word too long for any line is
  // written whole instead of causing endless breaks.
  bool line_start = true;
  while (!words.empty()) {
    // For the last word `end` is npos, and substr then takes all that is left. Words are expected
    // to be one space apart, as two spaces in a row would give an empty word.
    size_t end = words.find(' ');
    std::string_view word = words.substr(0, end);
    // npos + 1 would wrap around to 0 and remove nothing, and the loop would never end. The last
    // word therefore removes the whole rest.
    words.remove_prefix(end == std::string_view::npos ? words.size() : end + 1);
    // The 1 is the joining space. At column 70 a word of 8 characters ends at 79 and stays, while
    // one of 9 would end at 80 and moves to the next line.
    if (!line_start && column + 1 + word.size() > 79) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
      line_start = true;
    }
    if (!line_start) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_start = false;
  }
  out += '\n';
  return out;
}

// Puts hyphens into bare hexadecimal digits in the 8-4-4-4-12 form:
// 03000200040005000006000700080009 becomes 03000200-0400-0500-0006-000700080009. The digits must
// come without hyphens, as the positions are counted from the start.
std::string UuidForm(std::string_view digits) {
  std::string uuid;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
    uuid += digits[i];
  }
  return uuid;
}

// The warnings section, from the library's tables.
std::string WarningsText() {
  // The column at which the explanations start. "  hardware-address-virtual" is 26 characters long
  // and is filled up with 5 spaces.
  constexpr size_t kIndent = 31;
  std::string out = "\nWarnings on an opened code, in this order:\n";
  // The heading promises an order, and it is simply the order of the library's table.
  for (const Warning& kind : WarningKinds()) {
    // A copy, because the first letter is changed and more text is added.
    std::string words(kind.text);
    // The inner cast is needed because toupper is undefined for negative values, which a plain
    // char from 0x80 up can have.
    words[0] =
        static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
    // Two warnings get their table entries listed after the text. The ids must be spelled as in
    // the library, since under another spelling the sentence is printed without its list.
    if (kind.id == "product-placeholder") {
      words += " (in any letter case):";
      // Empty before the first entry and "," after it, which gives "a, b, c" without a comma at
      // either end.
      std::string_view comma;
      for (std::string_view uuid : PlaceholderUuids()) {
        words += comma;
        words += ' ';
        words += UuidForm(uuid);
        comma = ",";
      }
    } else if (kind.id == "hardware-address-virtual") {
      words += ":";
      // The name of the group being written. Ranges with the same name share one pair of brackets,
      // which works only while they are neighbours in the table. VMware with 00:05:69 and
      // 00:0c:29, followed by VirtualBox with 08:00:27, reads "VMware (00:05:69, 00:0c:29),
      // VirtualBox (08:00:27)".
      std::string_view last;
      for (const HypervisorRange& range : HypervisorRanges()) {
        std::string prefix;
        for (uint8_t b : range.prefix) {
          if (!prefix.empty()) prefix += ':';
          utils::AppendHex(prefix, b);
        }
        if (range.name == last) {
          words += ", " + prefix;
          continue;
        }
        // A new name closes the bracket of the group before it. Ahead of the first group there is
        // none to close.
        if (!last.empty()) words += "),";
        words += " ";
        words += range.name;
        words += " (" + prefix;
        last = range.name;
      }
      // The loop closes a group only when the next one begins, so the last group is closed here.
      words += ")";
    }
    words += '.';
    std::string first = "  " + std::string(kind.id);
    // Fills up to the text column but leaves at least one space. An id of 30 characters gives 32
    // with its indent, so its text starts at 33 while the lines after it still start at 31.
    first.resize(std::max(first.size() + 1, kIndent), ' ');
    out += Wrap(first, kIndent, words);
  }
  return out;
}

}  // namespace

// The compiler joins the raw strings with TARN_DEFAULT_KEY_FILE between them, so that macro has to
// be a string literal. Line breaks, spaces and backslashes inside the raw strings are printed
// exactly as they are typed.
std::string HelpText() {
  std::string help = std::string("Usage: ") + std::string(kProgramName) +
                     R"( [--key-file PATH]... [--json] [CODE...]

Opens machine codes printed by tarn_machine_id and says, for each one,
whether what came out is a machine code. Without CODE arguments it reads
standard input line by line, so both of these work:
  tarn_machine_id | tarn_machine_id_open
  tarn_machine_id_open < codes.txt          (one code per line)
Standard input is read as a stream: memory stays flat however long it is.

Options:
  --key-file PATH  Open with the sealing key in the file PATH. Give it several
                   times for a key ring (key rotation): each code is tried
                   under each key in the order given, and the first key under
                   which it opens to a well-formed machine code wins; the
                   result names that key file. Without this option the key
                   file is $TARN_MACHINE_ID_KEY_FILE when set and not empty,
                   else )" TARN_DEFAULT_KEY_FILE R"(. A key file holds exactly
                   32 printable ASCII characters, optionally followed by one
                   line break. A key file that cannot be loaded is reported
                   on standard error and left out of the ring.
  --json           Write one JSON object per code, one per line (JSON Lines).
  --help           Show this text and exit.
  --version        Show the version and exit.
  --               End of options: every later argument is a code. An
                   argument that begins with "-", is no option and holds at
                   least 22 characters, all of them base64 characters or
                   "=", is taken as a code even before "--".

Input:
  On standard input, empty lines and the report's label "machine code:" are
  skipped. A code broken over lines (by a mail program, say; up to 8 lines)
  is joined again: a line that holds nothing but base64 characters and no
  "=", or lacks part of its "=" padding, is held back even when it opened,
  and a later line that does not open on its own is tried joined with it.
  Since any code followed by more bytes still opens, a join is taken only
  when its first line did not open on its own, lacked its padding while the
  join needs none, or was itself joined, or when the join ends in an
  address. A first line that opened to an empty external element, or to one
  that is no address, is joined when the join goes on in that element in
  text (at least 16 bytes of it when the join still lacks its padding).
  Lines longer than 1000 bytes, longer than mail lines, are never
  joined. An empty line ends a join, and so does a pause in the typing when
  standard input is a terminal. A line longer than 1048576 bytes is
  unreadable. A CODE argument may hold line breaks too.
  Surrounding white space and quotes (" ' ` and the typographic ones) are
  dropped without notice. These repairs are named in the result:
    padding       missing "=" padding was added
    alphabet      the standard base64 alphabet's "+" and "/" were read as
                  "-" and "_"
    line-breaks   the code was broken over lines, which were joined
  Spaces inside a code are not repaired.

Verdicts:
  opened                The code opened to a well-formed machine code: four
                        elements joined by "^" (split at the first three, as
                        only the external address may hold a "^"), where the
                        product identifier is not empty and holds no line
                        break and no space (other odd bytes only warn); the
                        hardware address is empty or lowercase hexadecimal
                        pairs joined by ":"; the internal address is empty or
                        a dotted-decimal IPv4 address; the external element
                        may be anything.
  wrong key or damaged  The code decodes, but under no key opens to a machine
                        code; the reason says what was wrong under each key.
  unreadable            Not base64, or too short to hold an IV; the reason
                        says why.
  The sealed format has no integrity check. Damage confined to the external
  element (a code cut short near its end, say) still opens, and then shows
  as the warning external-not-address.
)";
  // The section begins with a line break of its own, as does the text added after it. That makes
  // the one empty line on each side.
  help += WarningsText();
  help += R"(
Text output: one block per code, each followed by an empty line.
  line 3: opened under key file "/etc/tarn/machine_id.key"
    repaired: "=" padding added
    machine code:     "4c4c4544-...^02:aa:bb:cc:dd:01^10.0.0.2^203.0.113.7"
    product id:       "4c4c4544-..."
    hardware address: "02:aa:bb:cc:dd:01"
    internal address: "10.0.0.2"
    external address: "203.0.113.7"
    warning: <plain words>
  A code that did not open gives "<source>: <verdict>: <reason>", the repairs
  made, if any, and its first 100 bytes as input. The source is "line N",
  "lines N-M" (joined) or "argument N" (its place on the command line,
  options counted). Texts stand in double quotes, with \" \\ \t \n \r, and
  \xNN for other control bytes, DEL and bytes from 0x80 up.

JSON output: one object per code and line, with these members in this order:
  source            "stdin" or "argument"
  index             its first line, or its place on the command line
  input             the code as given (joined lines with "\n" between them)
  verdict           "opened", "wrong key or damaged" or "unreadable"
  reason            why it did not open; null when it opened
  key_file          the key file it opened under; null when it did not open
  repairs           array of "padding", "alphabet", "line-breaks"
  machine_code      the opened text; null when it did not open
  product_id, hardware_address, internal_address, external_address
                    the four elements; null when it did not open
  warnings          array of {"id": <name above>, "text": <plain words>}
  Strings carry their bytes one by one: control characters are escaped, and
  each byte from 0x80 up is written as the escape of the code point of the
  same value (\u0080 to \u00ff), since the tool narrowed every character to
  one byte. Encoding a string as Latin-1 gives its bytes back.

Exit status:
  0  every code opened (also when there was none)
  1  some code did not open
  2  usage error, no key could be loaded, or reading input or writing output
     failed
Errors go to standard error. A key's content is never written anywhere.
)";
  return help;
}

std::string VersionText() {
  // TARN_VERSION must be a string literal too, as it is joined with its neighbours at compile
  // time.
  return std::string(kProgramName) + " " TARN_VERSION "\n";
}

}  // namespace tarn::open_tool
