// The receiving side as its users run it: tarn_machine_id_open on the codes
// that tarn_machine_id prints, on damaged codes, with a key ring, and its
// JSON read back by an independent parser.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarn_common/base64.h"
#include "tarn_common/key.h"
#include "tarn_common/tarn_aes.h"
#include "tests/sandbox.h"
#include "tests/util/child_process.h"
#include "tests/util/test_util.h"

namespace tarn::testing {
namespace {

// This key is 32 characters long. KeyRotationOpensEachCodeUnderItsOwnKey searches the program's
// output for the fragment "32 printable chars", so a new text here must keep that fragment or the
// search must change with it, or the check would pass without testing this key.
constexpr char kOtherKey[] = "other-key: 32 printable chars ok";

// What one finished child left behind. A status of -1 means that it could not be run, and then
// both texts are empty.
struct Ran {
  std::string out;
  std::string err;
  int status = -1;
  // Peak resident memory in KiB, compared between two runs by the memory test.
  long max_rss_kb = 0;
};

// Runs `argv` with the file `in_path` on standard input and the
// environment ChildEnvironment(env). `keep_out` false sends standard output
// to /dev/null.
Ran RunProcessOn(const std::vector<std::string>& argv,
                 const std::string& in_path,
                 const std::vector<std::string>& env, bool keep_out) {
  // Both output streams go to files in this folder rather than to pipes, so a child that prints a
  // lot cannot block on a full pipe while the test waits for it to end.
  ScratchDir folder;
  std::string out_path = keep_out ? folder.path() + "/out" : "/dev/null";
  std::string err_path = folder.path() + "/err";
  const ChildExit exit = WaitChild(
      StartChild(argv, ChildEnvironment(env), in_path, out_path, err_path));
  Ran ran;
  // ADD_FAILURE records the failure without leaving the function, which FAIL could not do here
  // because the function returns a value. The caller goes on with status -1 and empty texts, so
  // its own status check fails too.
  if (exit.status < 0) {
    ADD_FAILURE() << "cannot run " << argv[0];
    return ran;
  }
  ran.status = exit.status;
  ran.max_rss_kb = exit.max_rss_kb;
  // With output sent to /dev/null there is nothing to read back, and `out` stays empty.
  if (keep_out) ran.out = ReadFile(out_path);
  ran.err = ReadFile(err_path);
  return ran;
}

// Gives the child its input as a regular file, so it meets the end of input right after the last
// byte. An empty `input` still makes an empty file rather than leaving the test's own standard
// input in place.
Ran RunProcess(const std::vector<std::string>& argv, const std::string& input,
               const std::vector<std::string>& env = {}) {
  ScratchDir folder;
  return RunProcessOn(argv, folder.Write("in", input), env, true);
}

// Takes `args` by value because the program's path is put in front of them. The first caller
// argument therefore becomes argument 1 of the program, which the tests rely on when they expect
// positions such as "argument 4".
Ran RunOpen(std::vector<std::string> args, const std::string& input = "",
            const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), TARN_OPEN_PATH);
  return RunProcess(args, input, env);
}

// One line per JSON object, as Python's json module reads it: the fields
// separated by "|", each text as the hex of its Latin-1 encoding ("-" for
// null), so every byte shows.
constexpr char kSummarize[] = R"(
import json, sys
def h(v):
    return '-' if v is None else v.encode('latin-1').hex()
for line in sys.stdin:
    o = json.loads(line)
    print('|'.join([o['verdict'], ','.join(o['repairs']), h(o['key_file']),
        h(o['machine_code']), h(o['product_id']), h(o['hardware_address']),
        h(o['internal_address']), h(o['external_address']),
        ','.join(w['id'] for w in o['warnings']), h(o['reason']),
        h(o['input']), o['source'], str(o['index'])]))
)";

// One line of kSummarize's output after splitting. The free texts have been turned from hex back
// into bytes, and a JSON null among them reads "<null>". Repairs and warnings stay comma-joined in
// the order in which the program gave them.
struct Parsed {
  std::string verdict;
  std::string repairs;
  std::string key_file;
  std::string machine_code;
  // The product id, hardware address, internal address and external address, in that order.
  std::vector<std::string> elements;
  std::string warnings;
  std::string reason;
  std::string input;
  std::string source;
  std::string index;
};

// Undoes the script's h(): "-" becomes "<null>", an empty string stays empty, and "61ff" becomes
// the two bytes 'a' and 0xff. Null and empty thus remain distinct for the checks.
std::string FromHex(const std::string& hex) {
  if (hex == "-") return "<null>";
  std::string bytes;
  // Writing the bound as i + 1 < size avoids the wrap-around that size() - 1 would give on an
  // empty string.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Parses JSON Lines with /usr/bin/python3.
std::vector<Parsed> ParseJson(const std::string& json_lines) {
  Ran python = RunProcess({"/usr/bin/python3", "-c", kSummarize}, json_lines);
  // This check does not stop the function. If Python rejects a line, the result is merely shorter,
  // so callers assert the size before they index into it.
  EXPECT_EQ(python.status, 0) << python.err << "\n" << json_lines;
  std::vector<Parsed> parsed;
  std::istringstream lines(python.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    // Texts that may hold any byte arrive as hex, so a "|" inside a machine code cannot split a
    // field. std::getline gives no field after a trailing "|", which is why an empty column must
    // not come last; the index stands there.
    for (std::string field; std::getline(parts, field, '|');) {
      fields.push_back(field);
    }
    // Thirteen is the number of values that kSummarize prints per object. A column added to the
    // script has to be added here and in the positions below as well.
    if (fields.size() != 13) {
      ADD_FAILURE() << "odd line: " << line;
      continue;
    }
    parsed.push_back(Parsed{fields[0],
                            fields[1],
                            FromHex(fields[2]),
                            FromHex(fields[3]),
                            {FromHex(fields[4]), FromHex(fields[5]),
                             FromHex(fields[6]), FromHex(fields[7])},
                            fields[8],
                            FromHex(fields[9]),
                            FromHex(fields[10]),
                            fields[11],
                            fields[12]});
  }
  return parsed;
}

// Gives each test a folder with two key files, one holding kTestKey and one holding kOtherKey, so
// that a test can choose a right key, a wrong one or both.
class OpenProcessTest : public ::testing::Test {
 protected:
  OpenProcessTest()
      : key_(folder_.Write("machine_id.key", kTestKey)),
        other_key_(folder_.Write("other.key", kOtherKey)) {}

  // Must stay declared before the two paths: members are initialized in declaration order, and
  // both paths come from writing into this folder.
  ScratchDir folder_;
  // The path of the key file, not the key itself.
  const std::string key_;
  const std::string other_key_;
};

// Takes the tool's real output through both output forms of the opening program, once with a
// readable product UUID and once without.
TEST_F(OpenProcessTest, OpensWhatTheToolPrintsInTextAndJson) {
  struct Case {
    const char* what;
    bool unprivileged;
    std::string warnings;
  };
  // The two cases differ in the first element alone. Without the right to read the UUID the tool
  // seals "error" in its place, which adds the product-unreadable warning ahead of the other two.
  const std::vector<Case> cases = {
      {"as root", false, "hardware-address-local,no-external-address"},
      {"without the rights to the product UUID", true,
       "product-unreadable,hardware-address-local,no-external-address"},
  };
  for (const Case& c : cases) {
    Host host;
    // The address starts with 02, whose second lowest bit marks a locally administered hardware
    // address, hence the hardware-address-local warning. The interface has just a private 10.x
    // address, hence no-external-address.
    host.setup =
        "ip link add v0 address 02:aa:bb:cc:dd:01 type veth peer name v1"
        " && ip link set v0 up && ip addr add 10.77.0.2/24 dev v0";
    // Mode 0400 lets the file's owner read it and no one else, which is what makes the
    // unprivileged case fail to read the UUID.
    host.product_uuid_mode = 0400;
    host.unprivileged = c.unprivileged;
    Outcome tool = RunTool(host);
    ASSERT_EQ(tool.status, 0) << c.what << ": " << tool.err;
    auto code = CodeOf(tool.out);
    ASSERT_TRUE(code.has_value()) << tool.out;
    // Four elements take three "^". The string ends in one because the external address is empty.
    const std::string expected =
        std::string(c.unprivileged ? "error" : kTestUuid) +
        "^02:aa:bb:cc:dd:01^10.77.0.2^";
    // Checks the sealed content with the test helper first, so that a failure in the tool is told
    // apart from one in the opening program.
    ASSERT_EQ(Open(*code), expected) << c.what;

    // The whole report, label and empty line included, as a pipe gives it.
    Ran text = RunOpen({"--key-file", key_}, tool.out);
    EXPECT_EQ(text.status, 0) << c.what << ": " << text.err;
    EXPECT_EQ(
        text.out.rfind("line 3: opened under key file \"" + key_ +
                           "\"\n  machine code:     \"" + expected + "\"\n",
                       0),
        0u)
        << text.out;
    EXPECT_EQ(text.err, "");

    Ran json = RunOpen({"--json", "--key-file", key_}, tool.out);
    EXPECT_EQ(json.status, 0) << json.err;
    auto parsed = ParseJson(json.out);
    ASSERT_EQ(parsed.size(), 1u) << json.out;
    EXPECT_EQ(parsed[0].verdict, "opened");
    EXPECT_EQ(parsed[0].machine_code, expected);
    EXPECT_EQ(parsed[0].key_file, key_);
    // The input field holds the code alone, without the label line that was piped in with it.
    EXPECT_EQ(parsed[0].input, *code);
    EXPECT_EQ(parsed[0].index, "3");
    EXPECT_EQ(parsed[0].warnings, c.warnings) << c.what;
  }
}

TEST_F(OpenProcessTest, DamagedCodesGetTheirVerdictReasonAndRepair) {
  const std::string plain =
      std::string(kTestUuid) + "^00:1a:2b:3c:4d:5e^10.0.0.2^203.0.113.7";
  // The text is 36 + 1 + 17 + 1 + 8 + 1 + 11 = 75 bytes. A 16-byte IV makes it 91, which is 30
  // groups of three and one byte over: 31 groups of four characters, the last padded with "==".
  // The cut positions below depend on this length.
  const std::string code = Seal(kTestKey, plain);  // 124 chars, "=="
  ASSERT_TRUE(code.ends_with("=="));
  std::string changed = code;
  // Picks whichever of Q and R is not there already, so the character is sure to change and still
  // belongs to the alphabet. Position 62 lies well past the IV, within the sealed text.
  changed[62] = changed[62] == 'Q' ? 'R' : 'Q';
  std::string standard = code;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // Without a "-" or "_" in the code the swap would change nothing, and the "alphabet" repair
  // would go untested.
  ASSERT_NE(standard, code);

  struct Case {
    const char* what;
    std::string input;
    std::string verdict;
    std::string reason;  // a part of it
    std::string repairs;
  };
  // The cuts are chosen by length. 100 characters decode to 75 bytes, 59 after the IV, which end
  // inside the internal address with two "^" seen. 97 is 24 groups and one character, too few bits
  // for a byte. 16 characters give 12 bytes, less than an IV. 122 drops exactly the "==". In the
  // last case the first space follows the seven letters of "machine", at byte 7 counted from 0.
  const std::vector<Case> cases = {
      {"intact", code, "opened", "", ""},
      {"wrong key", Seal(kOtherKey, plain), "wrong key or damaged",
       "no key opens it to a machine code (\"" + key_ + "\": ", ""},
      {"cut short", code.substr(0, 100), "wrong key or damaged",
       key_ + "\": the opened text holds fewer than three \"^\")", ""},
      {"cut to one character over", code.substr(0, 97), "unreadable",
       "not base64: its 97 characters are one more than whole groups of four",
       ""},
      {"cut inside the IV", code.substr(0, 16), "unreadable",
       "too short to hold an IV: it decodes to 12 bytes", ""},
      {"character changed in the middle", changed, "wrong key or damaged",
       "no key opens it to a machine code (\"" + key_ + "\": the ", ""},
      {"re-wrapped over two lines", code.substr(0, 76) + "\n" + code.substr(76),
       "opened", "", "line-breaks"},
      {"padding removed", code.substr(0, 122), "opened", "", "padding"},
      {"standard alphabet, unpadded", standard.substr(0, 122), "opened", "",
       "padding,alphabet"},
      {"quoted, in white space", "  \"" + code + "\"\t", "opened", "", ""},
      {"not base64", "machine code: " + code, "unreadable",
       "not base64: white space at byte 7", ""},
  };
  // The "--" ends the options, since a code in the URL-safe alphabet may itself begin with "-".
  std::vector<std::string> args = {"--json", "--key-file", key_, "--"};
  for (const Case& c : cases) args.push_back(c.input);
  Ran ran = RunOpen(args);
  // One code that does not open is enough for status 1. Verdicts and reasons belong to the report
  // on standard output, so standard error stays empty.
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_EQ(ran.err, "");
  auto parsed = ParseJson(ran.out);
  ASSERT_EQ(parsed.size(), cases.size()) << ran.out;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(parsed[i].source, "argument");
    // The program's path is argument 0 and the four fixed arguments are 1 to 4, so the first code
    // is argument 5.
    EXPECT_EQ(parsed[i].index, std::to_string(i + 5));
    // An argument comes back whole, with its quotes, white space or line break, even where the
    // program looked past them to open it.
    EXPECT_EQ(parsed[i].input, c.input) << c.what;
    EXPECT_EQ(parsed[i].verdict, c.verdict) << c.what;
    EXPECT_EQ(parsed[i].repairs, c.repairs) << c.what;
    if (c.verdict == "opened") {
      EXPECT_EQ(parsed[i].machine_code, plain) << c.what;
      // The reason must be JSON null, not an empty string; FromHex keeps the two apart.
      EXPECT_EQ(parsed[i].reason, "<null>") << c.what;
    } else {
      EXPECT_NE(parsed[i].reason.find(c.reason), std::string::npos)
          << c.what << ": " << parsed[i].reason;
      EXPECT_EQ(parsed[i].machine_code, "<null>") << c.what;
    }
  }

  // The same re-wrapped code as a mail program leaves it, read from
  // standard input.
  Ran wrapped =
      RunOpen({"--key-file", key_}, "machine code: \n\n" + code.substr(0, 76) +
                                        "\n" + code.substr(76) + "\n");
  // Status 0 also shows that the label line was not counted as a code that failed, although the
  // same label in front of a code in one argument makes that argument unreadable.
  EXPECT_EQ(wrapped.status, 0) << wrapped.out;
  EXPECT_EQ(wrapped.out.rfind("lines 3-4: opened under key file \"" + key_ +
                                  "\"\n  repaired: lines joined\n"
                                  "  machine code:     \"" +
                                  plain + "\"\n",
                              0),
            0u)
      << wrapped.out;
}

TEST_F(OpenProcessTest, OddBytesThatTheToolKeepsInTheProductIdOnlyWarn) {
  // The tool drops line breaks and spaces from the product UUID file and
  // keeps every other inner byte.
  Host host;
  // The space before "b7c0" and the final newline are the bytes that the tool drops; the vertical
  // tab, form feed, 0x01, tab and 0x7f are to survive.
  host.product_uuid = "4c4c4544\v0042\f3510\x01-8053\t\x7f b7c04f4e3232\n";
  Outcome tool = RunTool(host);
  ASSERT_EQ(tool.status, 0) << tool.err;
  auto code = CodeOf(tool.out);
  ASSERT_TRUE(code.has_value()) << tool.out;
  Ran json = RunOpen({"--json", "--key-file", key_}, *code);
  EXPECT_EQ(json.status, 0) << json.out;
  auto parsed = ParseJson(json.out);
  ASSERT_EQ(parsed.size(), 1u) << json.out;
  EXPECT_EQ(parsed[0].verdict, "opened") << parsed[0].reason;
  // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
  // "b7c04f4e3232" would become part of it.
  EXPECT_EQ(parsed[0].elements[0],
            "4c4c4544\v0042\f3510\x01-8053\t\x7f"
            "b7c04f4e3232");
  // Only the first warning is compared, as the others depend on the host's network addresses. The
  // comma in the prefix requires at least one more to follow.
  EXPECT_EQ(parsed[0].warnings.rfind("product-not-uuid,", 0), 0u)
      << parsed[0].warnings;
}

TEST_F(OpenProcessTest, KeyRotationOpensEachCodeUnderItsOwnKey) {
  const std::string plain_a = std::string(kTestUuid) + "^00:1a:2b:3c:4d:5e^^";
  const std::string plain_b = "error^00:1a:2b:3c:4d:5f^10.1.2.3^2001:db8::7";
  const std::string codes = Seal(kTestKey, plain_a, 1) + "\n" +
                            Seal(kOtherKey, plain_b, 2) + "\n" +
                            Seal(kTestKey, plain_b, 3) + "\n";

  // The ring names other_key_ first while the first and third codes need key_, so the program has
  // to go on past a key that fails. Having --json between the two keys also tests that options may
  // be mixed.
  Ran both =
      RunOpen({"--key-file", other_key_, "--json", "--key-file", key_}, codes);
  EXPECT_EQ(both.status, 0) << both.err;
  auto parsed = ParseJson(both.out);
  ASSERT_EQ(parsed.size(), 3u) << both.out;
  // The second and third codes hold the same text under different keys, so the reported key file
  // must follow from the key that opened the code and not from its content.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {key_, plain_a}, {other_key_, plain_b}, {key_, plain_b}};
  for (size_t i = 0; i < parsed.size(); ++i) {
    EXPECT_EQ(parsed[i].verdict, "opened") << i;
    EXPECT_EQ(parsed[i].key_file, expected[i].first) << i;
    EXPECT_EQ(parsed[i].machine_code, expected[i].second) << i;
    EXPECT_EQ(parsed[i].source, "stdin");
    EXPECT_EQ(parsed[i].index, std::to_string(i + 1));
  }
  // Neither key file's content shows anywhere.
  EXPECT_EQ(both.out.find("32 printable chars"), std::string::npos);

  // The deployment's key setting alone opens only its own codes.
  Ran one = RunOpen({"--json"}, codes, {"TARN_MACHINE_ID_KEY_FILE=" + key_});
  // Status 1 comes from the second code, which was sealed under the key that is not given here.
  // The codes before and after it still open.
  EXPECT_EQ(one.status, 1) << one.err;
  parsed = ParseJson(one.out);
  ASSERT_EQ(parsed.size(), 3u) << one.out;
  EXPECT_EQ(parsed[0].verdict, "opened");
  EXPECT_EQ(parsed[1].verdict, "wrong key or damaged");
  EXPECT_EQ(parsed[2].verdict, "opened");
}

TEST_F(OpenProcessTest, JsonGivesBackEveryByteOfEveryElement) {
  // Elements as the tool can seal them: a tab and narrowed characters in the
  // product identifier; anything at all in the external element.
  const std::string product = "ab\tcd\x80\xe9\xfd\xff";
  // The NUL is added as a string of its own because building a std::string from a literal stops at
  // the first NUL. The "^" in "x^y" tests that splitting ends after the third separator and leaves
  // later ones in the last element.
  const std::string external =
      std::string("x^y\n\t\r\x01\"\\\x7f\x80\xc3\xa9\xff ") +
      std::string(1, '\0') + "<html>";
  const std::string plain = product + "^00:1a:2b:3c:4d:5e^10.0.0.2^" + external;
  Ran ran = RunOpen({"--json", "--key-file", key_}, Seal(kTestKey, plain));
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Nothing but ASCII on the wire.
  for (char c : ran.out) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  auto parsed = ParseJson(ran.out);
  ASSERT_EQ(parsed.size(), 1u) << ran.out;
  // JSON carries each byte as the character of the same number, and the script encodes it back as
  // Latin-1. The bytes 0xc3 0xa9 must therefore return as two bytes and not be merged into one
  // UTF-8 character.
  EXPECT_EQ(parsed[0].machine_code, plain);
  EXPECT_EQ(parsed[0].elements,
            (std::vector<std::string>{product, "00:1a:2b:3c:4d:5e", "10.0.0.2",
                                      external}));
  // The hardware address starts with 00, so it draws no warning for being local. The external
  // element is present but is no address, which gives a different warning from an empty one.
  EXPECT_EQ(parsed[0].warnings, "product-not-uuid,external-not-address");

  // The text form shows the same bytes escaped.
  Ran text = RunOpen({"--key-file", key_}, Seal(kTestKey, plain));
  EXPECT_NE(
      text.out.find("  product id:       \"ab\\tcd\\x80\\xe9\\xfd\\xff\"\n"),
      std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  external address: \"x^y\\n\\t\\r\\x01\\\"\\\\\\x7f"
                          "\\x80\\xc3\\xa9\\xff \\x00<html>\"\n"),
            std::string::npos)
      << text.out;
}

TEST_F(OpenProcessTest, ExitStatusesAndErrors) {
  // Just the product UUID, with the other three elements empty; empty elements do not keep a code
  // from opening.
  const std::string good = Seal(kTestKey, std::string(kTestUuid) + "^^^");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string input;
    int status;
    std::string out;  // a part of it
    std::string err;  // a part of it; "" for none at all
  };
  // Status 0 means that no code failed, which includes having no input; 1 means that some code did
  // not open; 2 means that the program could not start on the codes, for a bad option or for want
  // of any key. A missing key file is reported but costs nothing as long as another key loads.
  // "AAAA" decodes to three bytes, too few for an IV.
  const std::vector<Case> cases = {
      {"every code opened",
       {"--key-file", key_, good, good},
       {},
       "",
       0,
       "argument 4: opened",
       ""},
      {"one did not",
       {"--key-file", key_, good, "AAAA"},
       {},
       "",
       1,
       "argument 4: unreadable",
       ""},
      {"no input at all", {"--key-file", key_}, {}, "", 0, "", ""},
      {"unknown option",
       {"--key-file", key_, "--jsno"},
       {},
       good,
       2,
       "",
       "tarn_machine_id_open: unknown option \"--jsno\"\n"},
      {"deployment key missing",
       {},
       {"TARN_MACHINE_ID_KEY_FILE=/nonexistent/k"},
       good,
       2,
       "",
       "tarn_machine_id_open: sealing key file \"/nonexistent/k\": No such "
       "file "
       "or directory\ntarn_machine_id_open: no key to open codes with\n"},
      {"one key of the ring missing",
       {"--key-file", "/nonexistent/k", "--key-file", key_},
       {},
       good,
       0,
       "line 1: opened",
       "\"/nonexistent/k\": No such file or directory"},
      {"help", {"--help"}, {}, "", 0, "Usage: tarn_machine_id_open", ""},
      {"version", {"--version"}, {}, "", 0, "tarn_machine_id_open 1.1.0\n", ""},
  };
  for (const Case& c : cases) {
    Ran ran = RunOpen(c.args, c.input, c.env);
    EXPECT_EQ(ran.status, c.status) << c.what << ": " << ran.err;
    // Searching for an empty string succeeds at once, so a case with an empty `out` leaves
    // standard output unchecked. An empty `err`, in contrast, demands that nothing was printed
    // there.
    EXPECT_NE(ran.out.find(c.out), std::string::npos) << c.what << ran.out;
    if (c.err.empty()) {
      EXPECT_EQ(ran.err, "") << c.what;
    } else {
      EXPECT_NE(ran.err.find(c.err), std::string::npos) << c.what << ran.err;
    }
  }
  // Repeats the case without input to require an empty report, which the table's partial match
  // cannot express.
  Ran nothing = RunOpen({"--key-file", key_}, "");
  EXPECT_EQ(nothing.out, "");
}

TEST_F(OpenProcessTest, AKeyPathCannotForgeALineOrSteerTheTerminal) {
  // The file holds the other key on purpose: the code below then fails to open, and the reason
  // printed for it has to quote this path.
  const std::string odd =
      folder_.Write("k\x1b]0;owned\x07\x1b[31m\nline 9: opened", kOtherKey);
  const std::string code = Seal(kTestKey, std::string(kTestUuid) + "^^^");
  // The first ring puts the odd path into the report. The second adds a file that does not exist,
  // so that a path with an escape character also reaches the error message on standard error.
  for (const std::vector<std::string>& keys :
       {std::vector<std::string>{"--key-file", odd},
        std::vector<std::string>{"--key-file", odd, "--key-file",
                                 folder_.path() + "/\x1b[1mmissing"}}) {
    Ran ran = RunOpen(keys, code + "\n");
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_EQ(ran.out.find_first_of("\x1b\x07"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.err.find_first_of("\x1b\x07"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out.find("\nline 9"), std::string::npos) << ran.out;
    // The path must still be shown, with its control bytes written out as visible escapes, rather
    // than be left out.
    EXPECT_NE(ran.out.find("\\x1b]0;owned\\x07\\x1b[31m\\nline 9: opened\": "),
              std::string::npos)
        << ran.out;
  }
}

TEST_F(OpenProcessTest, WaitsOnStandardInputHandedOverNonBlocking) {
  // An empty pipe with O_NONBLOCK set, filled half a second later.
  int fds[2];
  // O_NONBLOCK belongs to the open pipe end and survives dup2 and exec, so the program's reads on
  // the empty pipe fail with EAGAIN instead of waiting. It must take that neither for an error nor
  // for the end of input.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  ScratchDir folder;
  const std::string out_path = folder.path() + "/out";
  const std::string err_path = folder.path() + "/err";
  pid_t pid = ::fork();
  // The child closes its copy of the write end before exec; otherwise it would hold its own input
  // open and never see the end of it.
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit leaves without running the test process's exit handlers or flushing its copied
    // buffers. 126 stands for output files that could not be opened, 127 for a failed exec.
    if (out < 0 || err < 0) ::_exit(126);
    ::dup2(fds[0], 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(fds[1]);
    ::execl(TARN_OPEN_PATH, TARN_OPEN_PATH, "--key-file", key_.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  ::usleep(500 * 1000);
  const std::string code =
      Seal(kTestKey, std::string(kTestUuid) + "^^^203.0.113.7") + "\n";
  // A tool that gave up has closed the pipe: no SIGPIPE for the test.
  struct sigaction ignore {
  }, old{};
  // Set after the fork, because an ignored signal stays ignored across exec and the program would
  // inherit it. The former handling is kept in `old` and restored right after the write.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  ::write(fds[1], code.data(), code.size());
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[1]);
  int status = 0;
  // The write end has to be closed before this wait, or the program would keep waiting for more
  // input and neither process would finish.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code has meaning only if the child exited by itself, so that is tested first. The
  // message prints the raw status, in which exit code 127 appears as 127 * 256 = 32512.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << status << ": " << ReadFile(err_path);
  EXPECT_EQ(ReadFile(out_path).rfind("line 1: opened", 0), 0u)
      << ReadFile(out_path);
}

TEST_F(OpenProcessTest, MemoryStaysFlatHoweverLongTheInput) {
  // Sealed once and then repeated, so the inputs differ in the number of lines and not in their
  // kind.
  const std::string line =
      Seal(kTestKey, std::string(kTestUuid) + "^00:1a:2b:3c:4d:5e^10.0.0.2^") +
      "\n";
  // Written piece by piece: the test's own memory, which a forked child
  // counts until it execs, stays the same for both inputs.
  auto input_of = [&](const std::string& name, size_t codes) {
    std::string path = folder_.path() + "/" + name;
    // The stream is flushed and closed when the lambda returns, so the file is complete before the
    // child that reads it starts.
    std::ofstream out(path, std::ios::binary);
    // Half of the codes come before the overlong line and half after it, so the program must find
    // its way back to normal lines.
    for (size_t i = 0; i < codes / 2; ++i) out << line;
    // 1 << 16 is 65,536 bytes, and 80 such chunks make 5,242,880.
    const std::string chunk(1 << 16, 'A');
    for (int i = 0; i < 80; ++i) out << chunk;  // one line of 5 MiB
    out << "\n";
    for (size_t i = 0; i < codes / 2; ++i) out << line;
    out << "not a code\n";
    return path;
  };
  // Freed memory held back by AddressSanitizer would look like growth.
  std::string asan = "ASAN_OPTIONS=quarantine_size_mb=0";
  // Options already set for the test run are appended, as in
  // "quarantine_size_mb=0:detect_leaks=0", so that the child still gets them.
  if (const char* value = std::getenv("ASAN_OPTIONS")) {
    asan += std::string(":") + value;
  }
  const std::vector<std::string> argv = {TARN_OPEN_PATH, "--json", "--key-file",
                                         key_};
  // The small run is the baseline for what the program needs anyway, the 5 MiB line included,
  // since both inputs contain it. The large one has 99,000 more codes, so with 2048 KiB allowed,
  // holding on to about 21 bytes per code would already fail the comparison.
  Ran small = RunProcessOn(argv, input_of("small", 1000), {asan}, false);
  Ran large = RunProcessOn(argv, input_of("large", 100000), {asan}, false);
  // 1 only because of the last line and the long one: everything else was
  // read and opened.
  EXPECT_EQ(small.status, 1) << small.err;
  // Status 1, the same as for the small input, shows that the large run came to a normal end, so
  // its memory figure covers the whole input.
  EXPECT_EQ(large.status, 1) << large.err;
  EXPECT_EQ(large.err, "");
  // The large input is 12 MiB longer than the small one.
  EXPECT_LT(large.max_rss_kb, small.max_rss_kb + 2048)
      << small.max_rss_kb << " KiB, then " << large.max_rss_kb << " KiB";
}

}  // namespace
}  // namespace tarn::testing
