/*
 * Tests the tool's argument parser, the export line codec and the JSON that reports are written
 * in. The parser tests compare whole error messages, so rewording one in the parser means changing
 * it here too. The codec is tested three ways: rows are written and read back, the export's own
 * reader is compared with the JSON reader over many damaged lines, and lines built by LineWith
 * with one or two fields replaced must be accepted or refused for the stated reason. No test opens
 * a store or a key file; rows are built in memory, and paths such as "/etc/tarn/key" are only
 * text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn_machine_registry/arguments.h"
#include "tarn_machine_registry/export_codec.h"
#include "tarn_registry/code_report.h"
#include "tarn_registry/json_object.h"
#include "tarn_registry/report_format.h"

namespace tarn::registry_tool {
namespace {

TEST(ParseArgumentsTest, CodesThatBeginWithADashAreNoOptions) {
  const std::string code = "-AbCdEfGhIjKlMnOpQrStUvWx==";
  std::vector<std::string_view> args = {"--key-file=/etc/tarn/key", "check",
                                        code};
  auto options = ParseArguments(args);
  ASSERT_TRUE(options.has_value()) << options.error().message;
  EXPECT_EQ(options->key_files, std::vector<std::string>{"/etc/tarn/key"});
  EXPECT_EQ(options->args, std::vector<std::string>{code});
  // Places count from 1 over all the arguments, options and command included: the key file option
  // is 1, "check" is 2 and the code is 3.
  EXPECT_EQ(options->places, std::vector<size_t>{3});
  // Before the command it is no code.
  args = {code, "check"};
  EXPECT_FALSE(ParseArguments(args).has_value());
}

// The licence commands: a subcommand and its arguments, the options that
// belong to it only, and one term of a licence.
TEST(ParseArgumentsTest, LicenceSubcommandsAndTheirOptions) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;  // empty: accepted
  };
  // The accepted forms come first, then wrong subcommands and argument counts, missing or clashing
  // options, and options given to a command they do not belong to. A new licence option probably
  // changes the long messages that list them.
  const std::vector<Case> cases = {
      {{"licence", "issue", "a", "--signing-key", "k", "--product", "P",
        "--days", "3", "--feature", "x=1", "--feature", "y", "--match", "all",
        "--allow-duplicate", "--passphrase-file", "f"},
       ""},
      {{"licence", "list", "--json"}, ""},
      {{"licence", "list", "a"}, ""},
      {{"licence", "revocations", "--signing-key=k"}, ""},
      {{"forget", "--revoke-licences", "a"}, ""},
      {{"licence"}, "licence takes issue, list, show, revoke or revocations"},
      {{"licence", "grant", "a"},
       "licence takes issue, list, show, revoke or revocations, not "
       "\"grant\""},
      {{"licence", "show"}, "licence show takes one licence id"},
      {{"licence", "list", "a", "b"}, "licence list takes a label, or none"},
      {{"licence", "revocations"},
       "licence revocations needs --signing-key FILE"},
      {{"licence", "issue", "a", "--signing-key", "k", "--days", "1"},
       "licence issue needs --product NAME"},
      {{"licence", "issue", "a", "--signing-key", "k", "--product", "P",
        "--expires", "2099-01-01", "--perpetual"},
       "--days, --expires and --perpetual exclude each other"},
      {{"licence", "show", "x", "--product", "P"},
       "--allow-duplicate, --product, --days, --expires, --perpetual, "
       "--not-before, --feature and --match are options of licence issue "
       "only"},
      {{"licence", "list", "--signing-key", "k"},
       "--signing-key and --passphrase-file are options of licence issue and "
       "licence revocations only"},
      {{"licence", "show", "x", "--json"},
       "--json is an option of licence list (of the licence commands) only"},
      {{"list", "--perpetual"},
       "--signing-key, --passphrase-file, --product, --days, --expires, "
       "--perpetual, --not-before and --feature are options of licence only"},
      {{"show", "a", "--revoke-licences"},
       "--revoke-licences is an option of forget only"},
  };
  for (const Case& c : cases) {
    auto options = ParseArguments(c.args);
    // An accepted command counts as the empty message, so one comparison covers both outcomes. A
    // case expected to pass that is refused shows the parser's message, and the loop goes on to
    // the next case.
    EXPECT_EQ(options ? "" : options.error().message, c.error)
        << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
  // The table above shows only that a command is accepted; here the parsed values are looked at.
  // The words "licence" and "issue" become the command and do not stay in args, which holds just
  // the label.
  std::vector<std::string_view> issue = {
      "licence",   "issue", "web-01",      "--signing-key", "k",
      "--product", "P",     "--perpetual", "--feature",     "a=b"};
  auto options = ParseArguments(issue);
  ASSERT_TRUE(options.has_value()) << options.error().message;
  EXPECT_EQ(options->licence.command, LicenceCommand::kIssue);
  EXPECT_EQ(options->args, std::vector<std::string>{"web-01"});
  EXPECT_EQ(options->licence.features, std::vector<std::string>{"a=b"});
  EXPECT_TRUE(options->licence.perpetual);
}

TEST(ExportLineTest, RowsComeBackAsTheyWent) {
  registry::MachineRow machine;
  machine.id = 7;
  machine.label = "Kasse 3 Süd";
  // The length 4 is needed because of the NUL in second place: without it the string would end
  // after "a". The four bytes are "a", NUL, 0xff and a double quote, so the round trip covers a
  // byte that is no UTF-8 and one that JSON must escape.
  machine.identity.product_id = std::string("a\0\xff\"", 4);
  machine.enrolled_at = "2026-12-16T00:00:00Z";
  auto parsed = ParseExportLine(ExportMachine(machine));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(std::get<registry::MachineRow>(*parsed), machine);

  registry::ObservationRow observation{
      9,
      7,
      "2026-12-16T00:00:01Z",
      "replaced",
      "code",
      {"p", "", "\x01\x7f", std::string("x\0\n\x80", 4)},
      "/k",
      "product-not-uuid,no-hardware-address",
      "hardware_address,external_address"};
  parsed = ParseExportLine(ExportObservation(observation));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(std::get<registry::ObservationRow>(*parsed), observation);
}

// Lines as an export writes them, and each changed by one byte in every
// place: the reader of the export's own form must give what the JSON reader
// gives, a row or a refusal, or leave the line to it.
TEST(ExportLineTest, TheExportsOwnFormReadsAsTheJsonReaderReadsIt) {
  registry::MachineRow plain{1, "web-01", {}, "2026-12-16T00:00:00Z"};
  plain.identity.hardware_address = "00:1a:2b:3c:4d:01";
  // 9007199254740992 is 2^53, the highest id an import takes, so the changed copies of this line
  // include ids just past the limit, such as the one ending in 3 if that digit were tried, and ids
  // a digit longer.
  registry::MachineRow both{
      9007199254740992, "Kasse 3", {}, "2026-12-16T00:00:00Z"};
  both.identity.product_id = "4c4c4544-0042-3510-8052-b4c04f4e3232";
  both.identity.hardware_address = "00:1a:2b:3c:4d:02";
  registry::MachineRow escaped = plain;
  // Eleven bytes, counting the NUL: control characters with short JSON escapes, the quote and the
  // backslash, plus the slash and 0x7f, which JSON allows unescaped.
  escaped.identity.product_id = std::string("a\0\xff\"\\\t\r\b\f/\x7f", 11);
  registry::MachineRow utf8 = plain;
  // The literal is split because a hex escape takes every hex digit that follows: "\xbcd" in one
  // piece would be read as a single escape with the value 0xbcd, not as the byte 0xbc and the
  // letter d.
  utf8.label =
      "Kasse 3 S\xc3\xbc"
      "d";
  const registry::ObservationRow observed{
      9007199254740992,
      12,
      "2026-12-16T00:00:01Z",
      "replaced",
      "AbC-_d",
      {"p", "00:1a:2b:3c:4d:01", "10.0.0.1", "203.0.113.9"},
      "/etc/tarn/k",
      "product-not-uuid,no-hardware-address",
      "hardware_address,external_address"};
  // The counterpart of the row above, with both lists empty and an outer address holding a NUL, a
  // line feed and a byte above 0x7f, so that empty arrays and escapes inside an observation are
  // damaged too.
  registry::ObservationRow bare = observed;
  bare.id = 3;
  bare.event = "new";
  bare.warnings.clear();
  bare.changed.clear();
  bare.elements.external_address = std::string("x\0\n\x80", 4);
  std::vector<std::string> lines = {
      ExportMachine(plain),        ExportMachine(both),
      ExportMachine(escaped),      ExportMachine(utf8),
      ExportObservation(observed), ExportObservation(bare)};
  // Fifteen bytes are spelled out; the length 16 takes in the literal's closing NUL as well, so a
  // NUL is tried in every place. The others include characters that carry JSON's structure,
  // digits, letters used in escapes, a control character and bytes at and above 0x7f.
  const std::string bytes("\"\\019Au,}] x\x7f\x80\x1f", 16);
  for (std::string& line : lines) {
    line.pop_back();  // the line feed, as the line reader leaves it
    std::vector<std::string> variants = {line};
    // The index runs one past the last byte so that bytes are also appended; dropping and
    // replacing stop at the last one. A line of n bytes gives 33n + 17 variants: itself, n with a
    // byte dropped, 16(n + 1) with one inserted and 16n with one replaced. For 100 bytes that is
    // 3317.
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i < line.size())
        variants.push_back(line.substr(0, i) + line.substr(i + 1));
      for (char b : bytes) {
        variants.push_back(line.substr(0, i) + b + line.substr(i));
        if (i < line.size()) {
          std::string changed = line;
          changed[i] = b;
          variants.push_back(changed);
        }
      }
    }
    for (const std::string& variant : variants) {
      auto fast = ParseExportLine(variant);
      auto json = ParseExportLineAsJson(variant);
      // ASSERT, not EXPECT: the comparisons below read the value or the error of both results,
      // which is valid only when the two agree on having one.
      ASSERT_EQ(fast.has_value(), json.has_value()) << variant;
      if (fast) {
        EXPECT_EQ(*fast, *json) << variant;
      } else {
        EXPECT_EQ(fast.error().message, json.error().message) << variant;
      }
    }
  }
}

// An export line of `type` with every field as an export writes it, but for
// those in `changes` (raw JSON values).
std::string LineWith(const std::string& type,
                     const std::map<std::string, std::string>& changes) {
  // The map sorts the fields by name, so apart from "type", which is put first below, they appear
  // in alphabetical order.
  std::map<std::string, std::string> fields;
  if (type == "machine") {
    fields = {{"id", "1"},
              {"label", R"("web-01")"},
              {"product_id", "null"},
              {"hardware_address", R"("00:1a:2b:3c:4d:01")"},
              {"enrolled_at", R"("2026-12-16T00:00:00Z")"}};
  } else {
    fields = {{"id", "1"},
              {"machine_id", "1"},
              {"observed_at", R"("2026-12-16T00:00:00Z")"},
              {"event", R"("new")"},
              {"code", R"("c")"},
              {"product_id", R"("p")"},
              {"hardware_address", R"("")"},
              {"internal_address", R"("")"},
              {"external_address", R"("")"},
              {"key_file", R"("k")"},
              {"warnings", R"(["product-not-uuid"])"},
              {"changed", "[]"}};
  }
  // Values are pasted in as they are, so a string needs its own quotes: {"id", "0"} gives "id":0,
  // while {"label", R"("x")"} gives "label":"x". A name not among the fields is added to the line.
  for (const auto& [name, value] : changes) fields[name] = value;
  std::string line = "{\"type\":\"" + type + "\"";
  for (const auto& [name, value] : fields) {
    line += ",\"" + name + "\":" + value;
  }
  return line + "}";
}

// Both ends of the accepted range, for a machine's id and for the two ids of an observation. The
// values just outside are in the refusal test below.
TEST(ExportLineTest, IdsFromOneTo2To53) {
  for (const std::string id : {"1", "9007199254740992"}) {
    auto machine = ParseExportLine(LineWith("machine", {{"id", id}}));
    ASSERT_TRUE(machine.has_value()) << id << ": " << machine.error().message;
    EXPECT_EQ(std::get<registry::MachineRow>(*machine).id, std::stoll(id));
    auto observation = ParseExportLine(
        LineWith("observation", {{"id", id}, {"machine_id", id}}));
    ASSERT_TRUE(observation.has_value())
        << id << ": " << observation.error().message;
    EXPECT_EQ(std::get<registry::ObservationRow>(*observation).machine_id,
              std::stoll(id));
  }
}

TEST(ExportLineTest, RefusesWhatNoExportHolds) {
  struct Case {
    std::string line;
    std::string error;  // a part of it
  };
  const std::string outside =
      ", outside the ids from 1 to 9007199254740992 (2^53)";
  const std::string not_a_time =
      " is not a time in UTC as the registry writes it (YYYY-MM-DDTHH:MM:SSZ)";
  // The large ids fall into two groups. 18446744073709551616 is 2^64, too large for a 64-bit
  // integer, and is reported as no positive id; 2^64 - 1 and 2^53 + 1 can still be read as
  // integers and are reported as outside the range.
  const std::vector<Case> cases = {
      {"not json", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"type":"label","id":1})", "neither machine nor observation"},
      {LineWith("machine", {{"id", "0"}}),
       "\"id\" is missing or not a positive id"},
      {LineWith("machine", {{"id", "-1"}}),
       "\"id\" is missing or not a positive id"},
      {LineWith("machine", {{"id", "18446744073709551616"}}),
       "\"id\" is missing or not a positive id"},
      // The stores number on from the highest id: these would overflow.
      {LineWith("machine", {{"id", "9223372036854775807"}}),
       "\"id\" is 9223372036854775807" + outside},
      {LineWith("machine", {{"id", "9007199254740993"}}),
       "\"id\" is 9007199254740993" + outside},
      {LineWith("observation", {{"id", "18446744073709551615"}}),
       "\"id\" is 18446744073709551615" + outside},
      {LineWith("observation", {{"machine_id", "9007199254740993"}}),
       "\"machine_id\" is 9007199254740993" + outside},
      {LineWith("machine", {{"label", R"("a\tb")"}}), "control character"},
      {LineWith("machine", {{"label", R"("\u202eweb")"}}),
       "bidirectional control (U+202E) at byte 1"},
      {LineWith("machine", {{"product_id", R"("\u0100")"}}),
       "\"product_id\" holds a character above U+00FF"},
      {LineWith("observation", {{"changed", R"(["colour"])"}}),
       "\"changed\" holds an odd entry: \"colour\""},
      {LineWith("observation", {{"event", R"("stolen")"}}),
       "\"event\" is none of the known ones"},
      // Only the opening library's warnings.
      {LineWith("observation", {{"warnings", R"(["product-stolen"])"}}),
       "\"warnings\" holds an odd entry: \"product-stolen\""},
      {LineWith("observation", {{"warnings", R"(["\u001b[2J"])"}}),
       "\"warnings\" holds an odd entry: \"\\x1b[2J\""},
      {LineWith("observation", {{"warnings", R"(["no-internal-address",""])"}}),
       "\"warnings\" holds an odd entry: \"\""},
      // Times only as the stores write them.
      {LineWith("machine", {{"enrolled_at", R"("t")"}}),
       "\"enrolled_at\"" + not_a_time},
      {LineWith("observation",
                {{"observed_at", R"("2026-12-16T00:00:00Z\u001b[2J")"}}),
       "\"observed_at\"" + not_a_time},
      {LineWith("observation", {{"observed_at", "20261216"}}),
       "\"observed_at\" is missing or not a string"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseExportLine(c.line);
    // A line wrongly accepted has no error to read, so it is reported here and skipped, and the
    // remaining cases still run.
    if (parsed) {
      ADD_FAILURE() << "taken: " << c.line;
      continue;
    }
    EXPECT_NE(parsed.error().message.find(c.error), std::string::npos)
        << c.line << ": " << parsed.error().message;
  }
}

// Every JSON line parses whatever a store holds: a label that is no UTF-8
// (a store edited by hand) is written byte by byte, one that is as it is.
TEST(FormatTest, JsonStaysValidForAnyStoredLabel) {
  // 0xff occurs nowhere in UTF-8, and 0xe6 0x9c is a three-byte character with its last byte
  // missing, so the first two labels are broken in different ways. The third is valid and shows
  // that ordinary text still passes.
  for (const std::string label : {"h\xffo", "cut \xe6\x9c", "Süd"}) {
    SCOPED_TRACE(label);
    registry::MachineRow machine{1, label, {}, "2026-12-16T00:00:00Z"};
    registry::CodeReport report;
    report.source = {true, 1};
    report.outcome.decision.verdict = registry::Verdict::kKnown;
    report.outcome.decision.machine = machine;
    report.outcome.decision.other_labels = {label};
    report.outcome.decision.sharing_labels = {label};
    for (const std::string& line :
         {registry::FormatCode(report, true),
          registry::FormatMachine(machine, std::nullopt, std::nullopt, true),
          ExportMachine(machine)}) {
      // With exceptions turned off, a line that does not parse comes back as a discarded value, so
      // the assertion can print the line that failed.
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << line;
    }
  }
  EXPECT_EQ(registry::JsonUtf8("Süd"), "\"Süd\"");
  EXPECT_EQ(registry::JsonUtf8("h\xffo"), "\"h\\u00ffo\"");
}

}  // namespace
}  // namespace tarn::registry_tool
