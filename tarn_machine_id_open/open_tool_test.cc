/*
 * Pins down the tool's outward behaviour without starting the program: how arguments are sorted
 * into options and codes, what the help and the manual page must list, how bytes are escaped, and
 * the exact text and JSON block for one opened or unreadable code. The parsing and escaping tests
 * walk tables of cases. The help test instead takes its expectations from the library's own
 * tables, so an entry added there fails until both documents name it. The format test seals codes
 * with a known key, opens them through a KeyRing and feeds the results to both formatters.
 */
#include "tarn_machine_id_open/open_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tarn_common/base64.h"
#include "tarn_common/tarn_aes.h"
#include "tarn_open/key_ring.h"
#include "tests/util/test_util.h"
#include "utils/base/strings.h"

namespace tarn::open_tool {
namespace {

using tarn::testing::KeyFrom;
using tarn::testing::kTestUuid;
using tarn::testing::Seal;

// The text is exactly 32 characters long, as it says itself. Seal() and the ring's KeyFrom() both
// take it, which is why the ring can open what the test sealed.
constexpr char kKeyA[] = "key-A: thirty-two printable ch!!";

TEST(ParseArgumentsTest, ReadsOptionsAndCodes) {
  // The cases hold string views into this string, so it must outlive them. Length tells such a
  // code from a mistyped option: 24 dashes are read as a code here, while the four characters of
  // "-AbC" are refused in the next test.
  const std::string dash_code(24, '-');
  struct Case {
    std::vector<std::string_view> args;
    std::vector<std::string> key_files;
    bool json;
    // Each code carries its 1-based position among all arguments, options and "--" included: "c1"
    // follows three option arguments and gets 4, and "--json" after "--" gets 2.
    std::vector<CodeArgument> codes;
  };
  const std::vector<Case> cases = {
      {{}, {}, false, {}},
      {{"--json"}, {}, true, {}},
      {{"--key-file", "/k/a", "--key-file=/k/b", "c1", "--json", "c2"},
       {"/k/a", "/k/b"},
       true,
       {{"c1", 4}, {"c2", 6}}},
      {{"--", "--json", "-x"}, {}, false, {{"--json", 2}, {"-x", 3}}},
      // A URL-safe code may begin with "-".
      {{dash_code}, {}, false, {{dash_code, 1}}},
      {{"-AbC+/=-_AbCdEfGhIjKlMnOp"},
       {},
       false,
       {{"-AbC+/=-_AbCdEfGhIjKlMnOp", 1}}},
      {{""}, {}, false, {{"", 1}}},
  };
  for (const Case& c : cases) {
    auto options = ParseArguments(c.args);
    ASSERT_TRUE(options.has_value()) << options.error().message;
    EXPECT_EQ(options->key_files, c.key_files);
    EXPECT_EQ(options->json, c.json);
    EXPECT_EQ(options->codes, c.codes);
  }
  // Help and version requests must parse successfully and set a flag, not come back as errors.
  auto help = ParseArguments(std::vector<std::string_view>{"-h"});
  EXPECT_TRUE(help.has_value() && help->help);
  auto version = ParseArguments(std::vector<std::string_view>{"--version"});
  EXPECT_TRUE(version.has_value() && version->version);
}

TEST(ParseArgumentsTest, RefusesWhatIsNeitherOptionNorCode) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--key-file"}, "--key-file needs a path"},
      {{"--key-file="}, "--key-file needs a path"},
      {{"--jsno"}, "unknown option \"--jsno\""},
      {{"-x"}, "unknown option \"-x\""},
      {{"-AbC"}, "unknown option \"-AbC\""},
      {{"-"}, "\"-\" is no code"},
  };
  for (const Case& c : cases) {
    auto options = ParseArguments(c.args);
    ASSERT_FALSE(options.has_value()) << c.message;
    // A find() result of 0 means the message begins with the expected text, so any further advice
    // after it stays free to change.
    EXPECT_EQ(options.error().message.find(c.message), 0u)
        << options.error().message;
  }
}

// The library's tables as people read them: each placeholder as a UUID,
// each hypervisor range as "00:05:69".
std::vector<std::string> PlaceholderForms() {
  std::vector<std::string> forms;
  for (std::string_view digits : PlaceholderUuids()) {
    std::string uuid(digits);
    // Dashes go in from right to left, so that an insertion does not shift the offsets still to
    // come. 32 digits become groups of 8, 4, 4, 4 and 12.
    for (size_t at : {20, 16, 12, 8}) uuid.insert(at, "-");
    forms.push_back(uuid);
  }
  return forms;
}

std::vector<std::string> PrefixForms() {
  std::vector<std::string> forms;
  for (const HypervisorRange& range : HypervisorRanges()) {
    std::string prefix;
    for (uint8_t b : range.prefix) {
      if (!prefix.empty()) prefix += ':';
      utils::AppendHex(prefix, b);
    }
    forms.push_back(prefix);
  }
  return forms;
}

TEST(HelpTest, HelpAndManualPageListWhatTheLibraryKnows) {
  const std::string help = HelpText();
  const std::string page = tarn::testing::ReadFile(TARN_MAN_PAGE);
  ASSERT_FALSE(page.empty()) << TARN_MAN_PAGE;
  // The leading newline makes the match a heading at the start of a line, not a mention within
  // running text.
  size_t begin = page.find("\n.SH WARNINGS\n");
  ASSERT_NE(begin, std::string::npos);
  // The search for the next heading starts one past this one, which would otherwise match itself.
  // If no heading follows, find() gives npos and substr() takes the rest of the page.
  const std::string section =
      page.substr(begin, page.find("\n.SH ", begin + 1) - begin);
  // Hyphens are written "\-" in the page.
  auto man = [](std::string text) {
    // After the insertion the hyphen sits at at + 1, so the search resumes at at + 2. Resuming any
    // earlier would find the same hyphen again and never end.
    for (size_t at = text.find('-'); at != std::string::npos;
         at = text.find('-', at + 2)) {
      text.insert(at, "\\");
    }
    return text;
  };

  std::vector<std::string> ids;
  for (const Warning& kind : WarningKinds()) {
    ids.emplace_back(kind.id);
    // The newline, indent and closing space pin the whole id at the start of its line, so a longer
    // id that begins the same way cannot stand in for it.
    EXPECT_NE(help.find("\n  " + std::string(kind.id) + " "), std::string::npos)
        << kind.id;
  }
  std::vector<std::string> page_ids;
  for (size_t at = section.find(".TP\n.B "); at != std::string::npos;
       at = section.find(".TP\n.B ", at + 1)) {
    // 7 is the length of ".TP\n.B ", so the id runs from there to the end of the line.
    size_t from = at + 7;
    page_ids.push_back(section.substr(from, section.find('\n', from) - from));
  }
  // Compares order as well as content, and without man(): the tag lines must spell the ids with
  // plain hyphens, and the section can hold no other entry of this form.
  EXPECT_EQ(page_ids, ids);

  for (const std::string& uuid : PlaceholderForms()) {
    EXPECT_NE(help.find(uuid), std::string::npos) << uuid;
    EXPECT_NE(section.find(man(uuid)), std::string::npos) << uuid;
  }
  for (const std::string& prefix : PrefixForms()) {
    EXPECT_NE(help.find(prefix), std::string::npos) << prefix;
    EXPECT_NE(section.find(prefix), std::string::npos) << prefix;
  }
  for (const HypervisorRange& range : HypervisorRanges()) {
    std::string name(range.name);
    EXPECT_NE(help.find(name), std::string::npos) << name;
    EXPECT_NE(section.find(man(name) + " ("), std::string::npos) << name;
  }
}

TEST(EscapingTest, JsonAndTextShowEveryByte) {
  struct Case {
    std::string bytes;
    std::string json;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", "\"\"", "\"\""},
      {"a^b 1.2", "\"a^b 1.2\"", "\"a^b 1.2\""},
      {"\"\\", "\"\\\"\\\\\"", "\"\\\"\\\\\""},
      {"\t\n\r\b\f", "\"\\t\\n\\r\\b\\f\"", "\"\\t\\n\\r\\x08\\x0c\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\"",
       "\"\\x00\\x01\\x1f\\x7f\""},
      {"\x80\xe9\xff", "\"\\u0080\\u00e9\\u00ff\"", "\"\\x80\\xe9\\xff\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonString(c.bytes), c.json);
    EXPECT_EQ(utils::QuoteForMessage(c.bytes), c.text);
  }
}

TEST(FormatTest, TextAndJsonBlocks) {
  KeyRing ring;
  ASSERT_TRUE(ring.Add("/k/a", KeyFrom(kKeyA)).has_value());
  // The empty second element brings on the hardware address warning, and the final newline must
  // survive as part of the external address.
  std::string code = std::string(kTestUuid) + "^^10.0.0.20^203.0.113.7\n";
  std::string printed = Seal(kKeyA, code);
  ASSERT_TRUE(printed.ends_with("="));
  // Dropping one "=" makes Open() repair the padding, which yields both the repair line and the
  // second warning. The check above ensures that no data character is lost instead.
  printed.pop_back();
  OpenResult opened = ring.Open(printed);
  ASSERT_EQ(opened.verdict, OpenVerdict::kOpened);
  EXPECT_EQ(FormatText(Source{true, 3, 1}, printed, opened, ring),
            "line 3: opened under key file \"/k/a\"\n"
            "  repaired: \"=\" padding added\n"
            "  machine code:     \"" +
                std::string(kTestUuid) +
                "^^10.0.0.20^203.0.113.7\\n\"\n"
                "  product id:       \"" +
                kTestUuid +
                "\"\n"
                "  hardware address: \"\"\n"
                "  internal address: \"10.0.0.20\"\n"
                "  external address: \"203.0.113.7\\n\"\n"
                "  warning: no hardware address: no interface was up, not "
                "loopback and with a hardware address\n"
                "  warning: the code lacked its \"=\" padding, which the tool "
                "always prints: its end may have been cut off, and the "
                "external element with it\n\n");
  // The same result as JSON is one object on one line. "input" keeps the code as given, without
  // the restored "=".
  EXPECT_EQ(FormatJson(Source{false, 2, 1}, printed, opened, ring),
            "{\"source\":\"argument\",\"index\":2,\"input\":\"" + printed +
                "\",\"verdict\":\"opened\",\"reason\":null,\"key_file\":"
                "\"/k/a\",\"repairs\":[\"padding\"],\"machine_code\":\"" +
                kTestUuid + "^^10.0.0.20^203.0.113.7\\n\",\"product_id\":\"" +
                kTestUuid +
                "\",\"hardware_address\":\"\",\"internal_address\":"
                "\"10.0.0.20\",\"external_address\":\"203.0.113.7\\n\","
                "\"warnings\":[{\"id\":\"no-hardware-address\",\"text\":\"no "
                "hardware address: no interface was up, not loopback and "
                "with a hardware address\"},{\"id\":\"code-may-be-cut\","
                "\"text\":\"the code lacked its \\\"=\\\" padding, which the "
                "tool always prints: its end may have been cut off, and the "
                "external element with it\"}]}\n");

  // Each element's JSON as the code's own, escapes and all; only the first
  // three "^" divide.
  const std::string odd = "p\"\x01\\^00:1a:2b:3c:4d:5e^10.0.0.1^a^\x80";
  const std::string sealed = Seal(kKeyA, odd);
  const std::string json =
      FormatJson(Source{true, 1, 1}, sealed, ring.Open(sealed), ring);
  EXPECT_NE(
      json.find(
          "\"machine_code\":\"p\\\"\\u0001\\\\^00:1a:2b:3c:4d:5e^"
          "10.0.0.1^a^\\u0080\",\"product_id\":\"p\\\"\\u0001\\\\\","
          "\"hardware_address\":\"00:1a:2b:3c:4d:5e\",\"internal_address\":"
          "\"10.0.0.1\",\"external_address\":\"a^\\u0080\","),
      std::string::npos)
      << json;

  OpenResult unreadable = ring.Open("x\ty");
  EXPECT_EQ(FormatText(Source{true, 4, 2}, "x\ty", unreadable, ring),
            "lines 4-5: unreadable: not base64: white space at byte 1\n"
            "  input: \"x\\ty\"\n\n");
  // Elements of a code that did not open are null, unlike the empty string for an element that was
  // opened and found empty.
  EXPECT_EQ(FormatJson(Source{true, 4, 2}, "x\ty", unreadable, ring),
            "{\"source\":\"stdin\",\"index\":4,\"input\":\"x\\ty\","
            "\"verdict\":\"unreadable\",\"reason\":\"not base64: white space "
            "at byte 1\",\"key_file\":null,\"repairs\":[],"
            "\"machine_code\":null,\"product_id\":null,"
            "\"hardware_address\":null,\"internal_address\":null,"
            "\"external_address\":null,\"warnings\":[]}\n");
  std::string long_input(150, 'A');
  std::string block =
      FormatText(Source{false, 1, 1}, long_input, ring.Open(long_input), ring);
  // The text form shows the first 100 of the 150 characters and puts the dots outside the quotes,
  // so they cannot be taken for input.
  EXPECT_NE(block.find("  input: \"" + std::string(100, 'A') + "\"...\n"),
            std::string::npos)
      << block;
}

}  // namespace
}  // namespace tarn::open_tool
