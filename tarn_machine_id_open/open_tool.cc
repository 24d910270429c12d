/*
 * Runs the command line tool: it parses the arguments, loads the key ring, opens each code and
 * writes the results as text or JSON. Codes given as arguments go straight to the ring. Standard
 * input is cut into lines by LineReader and passed to LineSession, which holds back lines that may
 * begin a broken code and tries to join later ones to them. Both paths end in one callback in Run,
 * which formats a result and puts it into the output buffer. Results leave in input order, and the
 * exit status tells whether all codes opened.
 */
#include "tarn_machine_id_open/open_tool.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tarn_common/key.h"
#include "tarn_open/key_ring.h"
#include "utils/base/write_all.h"

namespace tarn::open_tool {
namespace {

constexpr std::string_view kProgram = "tarn_machine_id_open";

// The shortest printed code (an IV alone, unpadded) has 22 characters.
constexpr size_t kShortestCode = 22;

// Lowercase digits for the escapes of both output formats.
constexpr char kHexDigits[] = "0123456789abcdef";

// Tells a code that happens to begin with "-" from a mistyped option. Only length and characters
// are checked, with both base64 alphabets allowed; whether it decodes is left to the ring.
// ParseArguments asks this last, so a real option must be recognised before it.
bool LooksLikeCode(std::string_view arg) {
  return arg.size() >= kShortestCode &&
         std::all_of(arg.begin(), arg.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '+' ||
                  c == '/' || c == '=';
         });
}

utils::ErrorValue UsageError(std::string message) {
  return utils::ErrorValue{std::move(message)};
}

// Only used to recognise empty lines and the label; the ring is given the line as it was read. The
// result is a view into `s` and lives no longer than that text.
std::string_view Trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
           c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The report prints the label with a space after the colon, so the comparison needs the trimmed
// line.
bool IsLabel(std::string_view trimmed) { return trimmed == "machine code:"; }

std::string SourceText(const Source& source) {
  if (!source.from_stdin) return "argument " + std::to_string(source.index);
  if (source.lines <= 1) return "line " + std::to_string(source.index);
  return "lines " + std::to_string(source.index) + "-" +
         std::to_string(source.index + source.lines - 1);
}

std::string RepairsText(const Repairs& repairs) {
  std::string text;
  auto add = [&](std::string_view what) {
    if (!text.empty()) text += "; ";
    text += what;
  };
  if (repairs.padding) add("\"=\" padding added");
  if (repairs.alphabet) add("\"+\" and \"/\" read as \"-\" and \"_\"");
  if (repairs.line_breaks) add("lines joined");
  return text;
}

// Longest input shown back in a text block.
constexpr size_t kShownInput = 100;

// Whether more input arrives at `fd` within a moment, as when a person
// pastes several lines at once.
bool InputPending(int fd) {
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do {
    // Waits at most 100 ms. A signal starts the wait again from the full time.
    ready = ::poll(&entry, 1, /*timeout_ms=*/100);
  } while (ready < 0 && errno == EINTR);
  // 0 means that the time ran out. End of input and a failed poll both count as pending, so the
  // caller goes on to read and learns there what happened.
  return ready != 0;
}

// The message is put together first and written with one call. The result is ignored, as there is
// no further place to report a failure to.
void Complain(std::string_view message) {
  std::string line(kProgram);
  line += ": ";
  line += message;
  line += '\n';
  utils::WriteAll(STDERR_FILENO, line);
}

// Standard output through a buffer; remembers the first failure.
class Output {
 public:
  // A threshold, not a limit: the buffer can exceed it by the length of the last write before it
  // is flushed.
  static constexpr size_t kFlushAt = 64 * 1024;

  void Write(std::string_view data) {
    buffer_ += data;
    if (buffer_.size() >= kFlushAt) Flush();
  }
  // After a failure nothing more is written, but the buffer is still emptied, so memory does not
  // grow while the remaining input is processed. Run asks for error() at the end.
  void Flush() {
    if (error_ == 0 && !buffer_.empty()) {
      error_ = utils::WriteAll(STDOUT_FILENO, buffer_);
    }
    buffer_.clear();
  }
  int error() const { return error_; }

 private:
  std::string buffer_;
  int error_ = 0;
};

// JSON made by appending to one text, without temporaries.
struct JsonText {
  std::string text;

  void Raw(std::string_view raw) { text += raw; }
  // Writes a quoted JSON string, copying stretches of plain bytes in one go. For the three bytes
  // a"b, the quote at index 1 first appends "a", then its escape, and sets `run` to 2; the "b"
  // follows after the loop.
  void String(std::string_view bytes) {
    text += '"';
    size_t run = 0;  // start of the bytes that need no escape
    for (size_t i = 0; i < bytes.size(); ++i) {
      auto b = static_cast<unsigned char>(bytes[i]);
      // Printable ASCII other than the quote and the backslash stays as it is. All other bytes are
      // escaped, including DEL and those from 0x80 up, so the output is pure ASCII whatever the
      // input holds.
      if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') continue;
      text.append(bytes, run, i - run);
      run = i + 1;
      switch (b) {
        case '"':
          text += "\\\"";
          break;
        case '\\':
          text += "\\\\";
          break;
        case '\b':
          text += "\\b";
          break;
        case '\f':
          text += "\\f";
          break;
        case '\n':
          text += "\\n";
          break;
        case '\r':
          text += "\\r";
          break;
        case '\t':
          text += "\\t";
          break;
        default:
          text += "\\u00";
          text += kHexDigits[b >> 4];
          text += kHexDigits[b & 15];
      }
    }
    // The plain bytes after the last escape. If the text ended with an escape, `run` equals the
    // size and nothing is added.
    text.append(bytes, run, bytes.size() - run);
    text += '"';
  }
  // Keeps an absent value (null) apart from an empty one (""). An opened code may have empty
  // elements, and a reader of the JSON must be able to tell the two.
  void StringOrNull(std::optional<std::string_view> bytes) {
    if (bytes) {
      String(*bytes);
    } else {
      Raw("null");
    }
  }
};

}  // namespace

// Goes through the arguments once and stops at the first error. --help and --version only set
// flags here, so a wrong argument after them still makes a usage error. The caller leaves the
// program name out of `args`.
std::expected<Options, utils::ErrorValue> ParseArguments(
    std::span<const std::string_view> args) {
  Options options;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (options_ended || !arg.starts_with('-') || arg == "-") {
      // A lone "-" often means standard input elsewhere, so it is refused with a hint. After "--"
      // it is taken as a code like any other argument.
      if (arg == "-" && !options_ended) {
        return std::unexpected(UsageError(
            "\"-\" is no code; give no codes to read standard input"));
      }
      // The place counts from 1 and includes options: in "--json CODE" the code has index 1 and is
      // reported as argument 2.
      options.codes.push_back(CodeArgument{std::string(arg), i + 1});
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--key-file" || arg.starts_with("--key-file=")) {
      std::string_view path;
      if (arg == "--key-file") {
        if (i + 1 == args.size()) {
          return std::unexpected(UsageError("--key-file needs a path"));
        }
        // Takes the next argument as the path even if it begins with "-", and moves `i` past it so
        // that it is not parsed again. Later places still count it.
        path = args[++i];
      } else {
        path = arg.substr(std::strlen("--key-file="));
      }
      // One check for both spellings: "--key-file=" and "--key-file" followed by an empty argument
      // are refused alike.
      if (path.empty()) {
        return std::unexpected(UsageError("--key-file needs a path"));
      }
      options.key_files.emplace_back(path);
    } else if (LooksLikeCode(arg)) {
      // Only reached by an argument that begins with "-" and is no known option.
      options.codes.push_back(CodeArgument{std::string(arg), i + 1});
    } else {
      // Quoted, so that control bytes in the argument do not reach the terminal raw.
      return std::unexpected(UsageError("unknown option " + QuotedText(arg)));
    }
  }
  return options;
}

// TARN_DEFAULT_KEY_FILE is joined with the raw strings at compile time and must be a string
// literal. The text states limits as plain numbers, such as the 100 bytes of kShownInput, so
// changing a constant means changing the text as well.
std::string HelpText() {
  return std::string("Usage: ") + std::string(kProgram) +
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
  "=" is held back, unless it opened to a code that ends in an address, and
  a later line that does not open on its own is tried joined with it. Since
  any code followed by more bytes still opens, a join is taken only when its
  first line did not open on its own or was itself joined, or when only the
  join ends in an address. An empty line ends a join, and so does a pause
  in the typing when standard input is a terminal. A line longer than
  1048576 bytes is unreadable. A CODE argument may hold line breaks too.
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
                        product identifier is not empty and holds no control
                        character but the tab, no space and no DEL; the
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

Warnings on an opened code:
  product-unreadable           The product identifier is "error": the tool
                               ran without the rights to read the product
                               UUID.
  product-placeholder          A product UUID that many machines share, in
                               any letter case: all zeros, all F,
                               03000200-0400-0500-0006-000700080009 (and
                               00020003-0004-0005-0006-000700080009),
                               12345678-1234-5678-90ab-cddeefaabbcc,
                               4c4c4544-0000-2010-8020-80c04f202020.
  product-not-uuid             The product identifier is not 8-4-4-4-12
                               hexadecimal digits.
  no-hardware-address          No hardware address.
  hardware-address-local       A six-byte hardware address that is locally
                               administered (random, or assigned by software
                               as for virtual interfaces).
  hardware-address-virtual     A six-byte hardware address in the range of a
                               well-known hypervisor: VMware (00:05:69,
                               00:0c:29, 00:1c:14, 00:50:56), VirtualBox
                               (08:00:27), Hyper-V (00:15:5d), Xen
                               (00:16:3e), Parallels (00:1c:42), QEMU/KVM
                               (52:54:00), Virtual PC (00:03:ff).
  no-internal-address          No internal address.
  internal-address-link-local  A link-local internal address (169.254.0.0/16).
  no-external-address          No external address: the host was offline.
  external-not-address         The external element is not a bare IPv4 or
                               IPv6 address (one trailing line break
                               allowed): an error page may have been sealed
                               in.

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
}

std::string VersionText() {
  return std::string(kProgram) + " " TARN_VERSION "\n";
}

std::string JsonString(std::string_view bytes) {
  JsonText json;
  json.String(bytes);
  // The move is needed because `text` is a member: returning it plainly would copy it.
  return std::move(json.text);
}

// The form for people to read, with C-like escapes. It differs from JSON for control bytes without
// a short escape and for bytes from 0x7f up, which become \xNN, so byte 0xc3 is shown as \xc3.
std::string QuotedText(std::string_view bytes) {
  std::string out;
  // Room for the two quotes and no escapes; the string grows by itself if there are some.
  out.reserve(bytes.size() + 2);
  out += '"';
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (b >= 0x20 && b < 0x7f) {
          out += c;
        } else {
          out += "\\x";
          out += kHexDigits[b >> 4];
          out += kHexDigits[b & 15];
        }
    }
  }
  out += '"';
  return out;
}

// Builds one block of the text output. The first line depends on the verdict, and the body on
// whether the result holds a code. The key index is looked up only for an opened code.
std::string FormatText(const Source& source, std::string_view input,
                       const OpenResult& result, const KeyRing& ring) {
  std::string out = SourceText(source);
  out += ": ";
  out += VerdictText(result.verdict);
  if (result.verdict == Verdict::kOpened) {
    out += " under key file ";
    out += QuotedText(ring.name(result.key_index));
  } else {
    out += ": ";
    out += result.reason;
  }
  out += '\n';
  if (result.repairs.any()) {
    out += "  repaired: ";
    out += RepairsText(result.repairs);
    out += '\n';
  }
  if (result.code) {
    const MachineCode& code = *result.code;
    auto line = [&](std::string_view label, std::string_view value) {
      out += label;
      out += QuotedText(value);
      out += '\n';
    };
    line("  machine code:     ", code.text());
    line("  product id:       ", code.product_id());
    line("  hardware address: ", code.hardware_address());
    line("  internal address: ", code.internal_address());
    line("  external address: ", code.external_address());
    for (const Warning& warning : result.warnings) {
      out += "  warning: ";
      out += warning.text;
      out += '\n';
    }
  } else {
    // The input is cut to 100 bytes before it is escaped, so the line can be longer than that: 100
    // bytes from 0x80 up take 400 characters. The dots stand outside the quotes and cannot be
    // taken for input.
    out += "  input: ";
    out += QuotedText(input.substr(0, kShownInput));
    if (input.size() > kShownInput) out += "...";
    out += '\n';
  }
  // The empty line that separates this block from the next one.
  out += '\n';
  return out;
}

// Writes one object on one line. The members are appended by hand in the order the help promises,
// so a new member has to be added there too.
std::string FormatJson(const Source& source, std::string_view input,
                       const OpenResult& result, const KeyRing& ring) {
  const bool opened = result.verdict == Verdict::kOpened;
  // Points into `result`, or is null when no code came out. The members taken from the code then
  // become null.
  const MachineCode* code = result.code ? &*result.code : nullptr;
  using View = std::optional<std::string_view>;
  // Takes the getter as a member pointer, so that the check for a missing code stands in one place
  // for all four elements.
  auto element = [&](std::string_view (MachineCode::*get)() const) {
    return code ? View((code->*get)()) : std::nullopt;
  };

  JsonText json;
  // A guess that saves reallocations: 320 for the fixed parts, and twice the opened text because
  // it is written whole and then again as its elements. Escapes may still make it grow.
  json.text.reserve(320 + input.size() + (code ? code->text().size() * 2 : 0));
  json.Raw(source.from_stdin ? "{\"source\":\"stdin\",\"index\":"
                             : "{\"source\":\"argument\",\"index\":");
  json.Raw(std::to_string(source.index));
  json.Raw(",\"input\":");
  json.String(input);
  json.Raw(",\"verdict\":");
  json.String(VerdictText(result.verdict));
  json.Raw(",\"reason\":");
  // Exactly one of reason and key_file is null, depending on whether the code opened.
  json.StringOrNull(opened ? std::nullopt : View(result.reason));
  json.Raw(",\"key_file\":");
  json.StringOrNull(opened ? View(ring.name(result.key_index)) : std::nullopt);
  json.Raw(",\"repairs\":[");
  std::string_view comma;
  for (auto [made, name] :
       {std::pair{result.repairs.padding, "padding"},
        std::pair{result.repairs.alphabet, "alphabet"},
        std::pair{result.repairs.line_breaks, "line-breaks"}}) {
    // Skipped before the comma is written. With padding and line breaks repaired but not the
    // alphabet, the list is "padding","line-breaks" with one comma.
    if (!made) continue;
    json.Raw(comma);
    json.String(name);
    comma = ",";
  }
  json.Raw("],\"machine_code\":");
  json.StringOrNull(code ? View(code->text()) : std::nullopt);
  json.Raw(",\"product_id\":");
  json.StringOrNull(element(&MachineCode::product_id));
  json.Raw(",\"hardware_address\":");
  json.StringOrNull(element(&MachineCode::hardware_address));
  json.Raw(",\"internal_address\":");
  json.StringOrNull(element(&MachineCode::internal_address));
  json.Raw(",\"external_address\":");
  json.StringOrNull(element(&MachineCode::external_address));
  json.Raw(",\"warnings\":[");
  // Set back for the next list; otherwise the first warning would follow a comma whenever a repair
  // was listed.
  comma = "";
  for (const Warning& warning : result.warnings) {
    json.Raw(comma);
    json.Raw("{\"id\":");
    json.String(warning.id);
    json.Raw(",\"text\":");
    json.String(warning.text);
    json.Raw("}");
    comma = ",";
  }
  // String escapes line breaks inside values, so this is the only one in the record and a reader
  // can split the output by lines.
  json.Raw("]}\n");
  return std::move(json.text);
}

LineSession::LineSession(KeyRing& ring, Emit emit)
    : ring_(ring), emit_(std::move(emit)) {}

namespace {

// Whether an opened code ends in an external address: a code cut short in
// its external element rarely does.
bool HasAddress(const OpenResult& result) {
  // Judged by the warnings, so the two ids must be spelled as in the library. An empty external
  // element counts as no address as well.
  return std::none_of(
      result.warnings.begin(), result.warnings.end(), [](const Warning& w) {
        return w.id == "external-not-address" || w.id == "no-external-address";
      });
}

}  // namespace

// An opened code that ends in an address is complete, so it is reported at once and not held back
// for a continuation.
bool LineSession::Settled(const OpenResult& result) {
  return result.verdict == Verdict::kOpened && HasAddress(result);
}

bool LineSession::JoinWins(const OpenResult& joined, const Held& first) {
  // Any code followed by more bytes still opens (CFB), so a join must show
  // that it is one code: its start did not open alone, or is itself the
  // start of a broken code, or only the join ends in an address.
  if (joined.verdict != Verdict::kOpened) return false;
  return first.result.verdict != Verdict::kOpened || first.lines > 1 ||
         (HasAddress(joined) && !HasAddress(first.result));
}

// Puts the held lines from index `from` on and the new line together with line breaks between
// them. The same text is later reported as the input, so it shows how the code was broken.
std::string LineSession::Join(size_t from, std::string_view last) const {
  std::string joined;
  for (size_t i = from; i < held_.size(); ++i) {
    joined += held_[i].text;
    joined += '\n';
  }
  joined += last;
  return joined;
}

// Reports the oldest held entries, up to `count` of them, and drops them. Going from the front
// keeps the results in input order. The count is passed by value, so Release(held_.size()) empties
// the queue although it shrinks meanwhile.
void LineSession::Release(size_t count) {
  for (; count > 0 && !held_.empty(); --count) {
    const Held& held = held_.front();
    emit_(Source{true, held.line, held.lines}, held.text, held.result);
    // The totals must always equal the sums over held_, because HoldOrEmit and Feed calculate with
    // them. `held` refers to the front entry, so it is used up before the pop.
    held_bytes_ -= held.text.size();
    held_lines_ -= held.lines;
    held_.pop_front();
  }
}

// Decides what happens to an entry whose result is known: report it now, or keep it because the
// next line may belong to it.
void LineSession::HoldOrEmit(Held entry, bool could_continue) {
  if (!could_continue || Settled(entry.result) ||
      entry.lines >= kMaxJoinedLines || entry.text.size() > kMaxLineBytes) {
    // Whatever is held came earlier in the input, so it is reported first.
    Release(held_.size());
    emit_(Source{true, entry.line, entry.lines}, entry.text, entry.result);
    return;
  }
  // Makes room by giving up the oldest entries. The - 1 keeps a place for the line still to come:
  // with the 8 lines the help names, at most 7 are held. If 7 single lines are held and another
  // arrives, 7 + 1 > 7 and the oldest is reported.
  while (!held_.empty() && (held_lines_ + entry.lines > kMaxJoinedLines - 1 ||
                            held_bytes_ + entry.text.size() > kMaxLineBytes)) {
    Release(1);
  }
  // Both totals are updated before the move, after which the entry's text can no longer be relied
  // on.
  held_bytes_ += entry.text.size();
  held_lines_ += entry.lines;
  held_.push_back(std::move(entry));
}

// Takes one input line and reports it, holds it, or joins it to held ones. A call may emit no
// result or several. The line is tried alone before any join, because an opened code with more
// bytes after it still opens and a wrong join could look right.
void LineSession::Feed(std::string_view line, bool cut) {
  // Counts empty lines and labels too, so the reported numbers match the lines of the input.
  ++line_number_;
  if (cut) {
    // Only the start of this line is known, so it cannot take part in a join. The held lines come
    // before it and go out first.
    Release(held_.size());
    OpenResult result;
    result.reason =
        "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes";
    emit_(Source{true, line_number_, 1}, line, result);
    return;
  }
  std::string_view trimmed = Trim(line);
  if (trimmed.empty() || IsLabel(trimmed)) {
    // A separator ends any join and has no result of its own.
    Release(held_.size());
    return;
  }

  OpenResult alone = ring_.Open(line);
  if (alone.verdict == Verdict::kOpened) {
    // A line that opens on its own starts a code of its own.
    Release(held_.size());
    if (Settled(alone)) {
      // Reported straight from the view, which saves the copy that a held entry needs.
      emit_(Source{true, line_number_, 1}, line, alone);
      return;
    }
    // The text is copied because `line` points into the reader's buffer, which the next read may
    // overwrite.
    HoldOrEmit(Held{line_number_, 1, std::string(line), std::move(alone)},
               CouldContinue(line));
    return;
  }
  // Judged by the newest line alone: it decides whether a join that ends with it may go on.
  const bool could_continue = CouldContinue(line);
  // Longest join first.
  for (size_t from = 0; from < held_.size(); ++from) {
    std::string joined = Join(from, line);
    OpenResult result = ring_.Open(joined);
    if (!JoinWins(result, held_[from])) continue;
    Release(from);
    Held merged{held_.front().line, held_lines_ + 1, std::move(joined),
                std::move(result)};
    // The held parts are now inside the merged entry. They must be gone before HoldOrEmit runs, or
    // it could report them a second time.
    held_.clear();
    held_bytes_ = 0;
    held_lines_ = 0;
    // The merged entry may be held again, so a code broken over three or more lines grows by one
    // line at a time.
    HoldOrEmit(std::move(merged), could_continue);
    return;
  }
  if (!could_continue) Release(held_.size());
  // A line that did not open may be the start of a broken code, so it is held if its characters
  // allow that and reported as failed otherwise.
  HoldOrEmit(Held{line_number_, 1, std::string(line), std::move(alone)},
             could_continue);
}

// Reports what is still held. The session stays usable and goes on counting lines, which Run needs
// when a pause in the typing ends a join.
void LineSession::Finish() { Release(held_.size()); }

// Room for one line of the greatest length plus 64 KiB. An unfinished line in the buffer has at
// most kMaxLineBytes when Next reads, so there is always space left. A read of 0 bytes would look
// like the end of the input.
LineReader::LineReader(int fd) : fd_(fd), buffer_(kMaxLineBytes + 64 * 1024) {}

// Whether a complete line is already in the buffer. While the rest of an overlong line is being
// dropped, the next line break belongs to that line and does not count.
bool LineReader::LineReady() const {
  return !skipping_ &&
         std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) != nullptr;
}

std::expected<std::optional<LineReader::Line>, utils::ErrorValue>
LineReader::Next() {
  // Each pass first tries to serve a line from the unread bytes between begin_ and end_, and reads
  // more only if that fails. The returned text is a view into the buffer and is valid until the
  // next call.
  for (;;) {
    char* start = buffer_.data() + begin_;
    auto* newline = static_cast<char*>(std::memchr(start, '\n', end_ - begin_));
    if (skipping_) {
      if (newline != nullptr) {
        // The line break ends the line being dropped. What follows it is a new line, which the
        // next pass looks at without reading.
        begin_ = static_cast<size_t>(newline - buffer_.data()) + 1;
        skipping_ = false;
        continue;
      }
      // All buffered bytes still belong to the line being dropped.
      begin_ = end_ = 0;
    } else if (newline != nullptr) {
      begin_ = static_cast<size_t>(newline - buffer_.data()) + 1;
      auto size = static_cast<size_t>(newline - start);
      // A line that is already complete can be too long as well. It is cut here, and since begin_
      // is already past its line break there is nothing left to skip.
      return Line{std::string_view(start, std::min(size, kMaxLineBytes)),
                  size > kMaxLineBytes};
    } else if (end_ - begin_ > kMaxLineBytes) {
      // Hand out the start; drop the rest of the line as it comes.
      Line line{std::string_view(start, kMaxLineBytes), true};
      // Bytes beyond the limit stay in the buffer, and the next call drops them in skipping mode.
      begin_ += kMaxLineBytes;
      skipping_ = true;
      return line;
    } else if (eof_) {
      // A last line without a line break is still handed out. Only an empty rest ends the input.
      if (begin_ == end_) return std::nullopt;
      Line line{std::string_view(start, end_ - begin_), false};
      begin_ = end_;
      return line;
    }
    // Only reached with eof_ set when the input ended inside a line being dropped; the start of
    // that line was already handed out.
    if (eof_) return std::nullopt;
    if (begin_ > 0) {
      // Moves the unread bytes to the front to make room behind them. The two regions can overlap,
      // so it has to be memmove. `start` is stale afterwards and is computed again in the next
      // pass.
      std::memmove(buffer_.data(), start, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          utils::PosixError("reading standard input", errno));
    }
    if (n == 0) {
      // Not returned at once: the next pass hands out what is left in the buffer.
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

// Returns the exit status: 0 if all codes opened, 1 if some did not, and 2 for usage, key, reading
// or writing errors. Complaints go to standard error and results to standard output.
int Run(std::span<const std::string_view> args) {
  auto options = ParseArguments(args);
  if (!options) {
    Complain(options.error().message);
    Complain("try \"tarn_machine_id_open --help\"");
    return 2;
  }
  // Help and version are answered before any key is loaded, so they work on a host without a key
  // file.
  if (options->help)
    return utils::WriteAll(STDOUT_FILENO, HelpText()) == 0 ? 0 : 2;
  if (options->version) {
    return utils::WriteAll(STDOUT_FILENO, VersionText()) == 0 ? 0 : 2;
  }

  LoadedKeyRing loaded = LoadKeyRing(options->key_files);
  for (const std::string& complaint : loaded.complaints) Complain(complaint);
  KeyRing& ring = loaded.ring;
  // A key file that failed to load has only been complained about above. The run ends here only if
  // no key is left at all.
  if (ring.size() == 0) {
    Complain("no key to open codes with");
    return 2;
  }

  Output output;
  bool all_opened = true;
  // Shared by arguments and standard input. One code that fails makes all_opened false for the
  // rest of the run.
  auto report = [&](const Source& source, std::string_view input,
                    const OpenResult& result) {
    output.Write(options->json ? FormatJson(source, input, result, ring)
                               : FormatText(source, input, result, ring));
    all_opened = all_opened && result.verdict == Verdict::kOpened;
  };

  if (!options->codes.empty()) {
    for (const CodeArgument& code : options->codes) {
      // Each argument is a code of its own and is never joined with the next one.
      report(Source{false, code.place, 1}, code.text, ring.Open(code.text));
    }
  } else {
    LineSession session(ring, report);
    LineReader reader(STDIN_FILENO);
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    for (;;) {
      // A person at a terminal sees each result before typing the next
      // code; a pause in the typing ends any join.
      if (!reader.LineReady()) {
        // Poll sees only the descriptor and not lines already waiting in the reader's buffer, so
        // it is asked only when LineReady found none. Several lines pasted together can therefore
        // still be joined.
        if (terminal && !InputPending(STDIN_FILENO)) session.Finish();
        // The next read may block, so finished results are written first. This applies to pipes as
        // well, where a reader gets them without waiting for the end of the input.
        output.Flush();
      }
      auto line = reader.Next();
      if (!line) {
        // Lines read before the failure still get their results, and those are written ahead of
        // the complaint.
        session.Finish();
        output.Flush();
        Complain(line.error().message);
        return 2;
      }
      if (!*line) break;
      session.Feed((*line)->text, (*line)->cut);
    }
    // The last lines may still be held, as no later line came to settle them.
    session.Finish();
  }
  // Has to come before the check of error(), or a failure while writing the last bytes would go
  // unnoticed.
  output.Flush();
  if (output.error() != 0) {
    Complain(utils::PosixError("writing the results", output.error()).message);
    return 2;
  }
  return all_opened ? 0 : 1;
}

}  // namespace tarn::open_tool
