#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn_machine_registry/arguments.h"
#include "tarn_machine_registry/export_codec.h"
#include "tarn_machine_registry/format.h"
#include "tarn_machine_registry/input.h"
#include "tarn_machine_registry/store_fields.h"

namespace tarn::registry_tool {
namespace {

TEST(DatabasePathTest, OptionThenEnvironmentThenDataFolder) {
  struct Case {
    std::optional<std::string> db;
    std::map<std::string, std::string> env;
    std::string path;  // empty: an error
  };
  const std::vector<Case> cases = {
      {"/x/m.db", {{"TARN_MACHINE_REGISTRY_DB", "/y.db"}}, "/x/m.db"},
      {{}, {{"TARN_MACHINE_REGISTRY_DB", "/y.db"}, {"HOME", "/h"}}, "/y.db"},
      {{},
       {{"TARN_MACHINE_REGISTRY_DB", ""}, {"XDG_DATA_HOME", "/d"}},
       "/d/tarn/machines.db"},
      // A relative XDG_DATA_HOME is to be ignored.
      {{},
       {{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}},
       "/h/.local/share/tarn/machines.db"},
      {{},
       {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.local/share/tarn/machines.db"},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    Options options;
    options.db = c.db;
    auto path = DatabasePath(options, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(path.value_or(""), c.path);
  }
}

// The value given, from the option or the environment, is taken as the
// registry library names stores, and a refusal says where it came from.
TEST(DatabasePathTest, ValuesGivenNameAStoreOrAreRefused) {
  Options options;
  options.db = "POSTGRES://db.example/registry";
  auto path = DatabasePath(options, [](const char*) { return nullptr; });
  EXPECT_EQ(path.value_or(""), "postgres://db.example/registry");

  options.db = "host=db.example password=s3cret";
  path = DatabasePath(options, [](const char*) { return nullptr; });
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message.rfind("--db: libpq's key=value form", 0), 0u)
      << path.error().message;

  options.db.reset();
  path = DatabasePath(options, [](const char* name) -> const char* {
    return std::string_view(name) == "TARN_MACHINE_REGISTRY_DB"
               ? " postgresql://u:s3cret@db.example/r"
               : "/h";
  });
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message.rfind("TARN_MACHINE_REGISTRY_DB: ", 0), 0u)
      << path.error().message;
  EXPECT_EQ(path.error().message.find("s3cret"), std::string::npos);
}

TEST(ParseArgumentsTest, CodesThatBeginWithADashAreNoOptions) {
  const std::string code = "-AbCdEfGhIjKlMnOpQrStUvWx==";
  std::vector<std::string_view> args = {"--key-file=/etc/tarn/key", "check",
                                        code};
  auto options = ParseArguments(args);
  ASSERT_TRUE(options.has_value()) << options.error().message;
  EXPECT_EQ(options->key_files, std::vector<std::string>{"/etc/tarn/key"});
  EXPECT_EQ(options->args, std::vector<std::string>{code});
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
    EXPECT_EQ(options ? "" : options.error().message, c.error)
        << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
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

TEST(SplitLineTest, TheLastWordIsTheCode) {
  struct Case {
    std::string line;
    bool skip;
    std::string head;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"web-01 CODE", false, "web-01", "CODE"},
      {"  Kasse 3 Süd \t CODE  \r", false, "Kasse 3 Süd", "CODE"},
      {"CODE", false, "", "CODE"},
      {"", true, "", ""},
      {" \t", true, "", ""},
      {"# web-01 CODE", true, "", ""},
  };
  for (const Case& c : cases) {
    InputLine line = SplitLine(c.line);
    EXPECT_EQ(line.skip, c.skip) << c.line;
    EXPECT_EQ(line.head, c.head) << c.line;
    EXPECT_EQ(line.code, c.code) << c.line;
  }
}

TEST(ExportLineTest, RowsComeBackAsTheyWent) {
  registry::MachineRow machine;
  machine.id = 7;
  machine.label = "Kasse 3 Süd";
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
  registry::MachineRow both{
      9007199254740992, "Kasse 3", {}, "2026-12-16T00:00:00Z"};
  both.identity.product_id = "4c4c4544-0042-3510-8052-b4c04f4e3232";
  both.identity.hardware_address = "00:1a:2b:3c:4d:02";
  registry::MachineRow escaped = plain;
  escaped.identity.product_id = std::string("a\0\xff\"\\\t\r\b\f/\x7f", 11);
  registry::MachineRow utf8 = plain;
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
  const std::string bytes("\"\\019Au,}] x\x7f\x80\x1f", 16);
  for (std::string& line : lines) {
    line.pop_back();  // the line feed, as the line reader leaves it
    std::vector<std::string> variants = {line};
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
  for (const auto& [name, value] : changes) fields[name] = value;
  std::string line = "{\"type\":\"" + type + "\"";
  for (const auto& [name, value] : fields) {
    line += ",\"" + name + "\":" + value;
  }
  return line + "}";
}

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
    if (parsed) {
      ADD_FAILURE() << "taken: " << c.line;
      continue;
    }
    EXPECT_NE(parsed.error().message.find(c.error), std::string::npos)
        << c.line << ": " << parsed.error().message;
  }
}

TEST(StoreTimeTest, TheFormTheStoresWriteAndARealDateAndTime) {
  struct Case {
    std::string time;
    bool good;
  };
  const std::vector<Case> cases = {
      {"2026-12-17T01:02:03Z", true},    {"1970-01-01T00:00:00Z", true},
      {"2028-02-29T23:59:59Z", true},    {"2000-02-29T12:00:00Z", true},
      {"2026-01-31T00:00:00Z", true},    {"2026-12-31T00:00:00Z", true},
      {"2026-02-29T00:00:00Z", false},   {"1900-02-29T00:00:00Z", false},
      {"2026-04-31T00:00:00Z", false},   {"2026-13-01T00:00:00Z", false},
      {"2026-00-10T00:00:00Z", false},   {"2026-01-00T00:00:00Z", false},
      {"2026-01-01T24:00:00Z", false},   {"2026-01-01T23:60:00Z", false},
      {"2016-12-31T23:59:60Z", false},  // a leap second
      {"2026-01-01 00:00:00Z", false},   {"2026-01-01T00:00:00", false},
      {"2026-01-01T00:00:00z", false},   {"2026-01-01T00:00:00+00:00", false},
      {"2026-1-01T00:00:00Z", false},    {"+026-01-01T00:00:00Z", false},
      {"2026-01-01T00:00:00Z\n", false}, {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsStoreTime(c.time), c.good) << c.time;
  }
}

// What show, list and history print of a store's fields: ordinary values
// as they are, anything else quoted with its odd bytes escaped.
TEST(FormatTest, StoreFieldsReachTheTerminalEscaped) {
  registry::MachineRow machine;
  machine.id = 7;
  machine.label = "web-01";
  machine.identity.product_id = "4c4c4544-0042-3510-8053-b7c04f4e3231";
  machine.enrolled_at = "2026-12-16T00:00:00Z";
  registry::ObservationRow observation{
      9,
      7,
      "2026-12-17T01:02:03Z",
      "seen",
      "code",
      {"p", "00:1a:2b:3c:4d:01", "10.0.0.2", "203.0.113.7"},
      "/k",
      "product-not-uuid,no-external-address",
      "internal_address"};
  EXPECT_EQ(FormatMachine(machine, observation, 2, false),
            "\"web-01\"\n"
            "  product id:       \"4c4c4544-0042-3510-8053-b7c04f4e3231\"\n"
            "  hardware address: (none)\n"
            "  enrolled:         2026-12-16T00:00:00Z\n"
            "  last seen:        2026-12-17T01:02:03Z under key file \"/k\"\n"
            "  internal address: \"10.0.0.2\"\n"
            "  external address: \"203.0.113.7\"\n"
            "  observations:     2\n");
  EXPECT_EQ(FormatObservation("web-01", observation, false),
            "2026-12-17T01:02:03Z seen under key file \"/k\"\n"
            "  machine code: \"p^00:1a:2b:3c:4d:01^10.0.0.2^203.0.113.7\"\n"
            "  changed: internal_address\n"
            "  warnings: product-not-uuid,no-external-address\n");

  const std::string hostile = "\x1b]0;owned\x07\x9b\xc2\x9b";
  const std::string escaped = "\"\\x1b]0;owned\\x07\\x9b\\xc2\\x9b\"";
  machine.label = "web\xe2\x80\xae" + hostile;
  machine.enrolled_at = "2026-12-16T00:00:00Z" + hostile;
  observation.observed_at = hostile;
  observation.event = "seen" + hostile;
  observation.changed = "internal_address," + hostile;
  observation.warnings = "product-not-uuid," + hostile;
  const std::string shown = FormatMachine(machine, observation, 2, false);
  EXPECT_EQ(shown.substr(0, shown.find('\n')),
            "\"web\\xe2\\x80\\xae\\x1b]0;owned\\x07\\x9b\\xc2\\x9b\"");
  EXPECT_NE(shown.find("  enrolled:         \"2026-12-16T00:00:00Z\\x1b]0;"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("  last seen:        " + escaped + " under key"),
            std::string::npos)
      << shown;
  const std::string history = FormatObservation("web-01", observation, false);
  EXPECT_EQ(history.substr(0, history.find('\n')),
            escaped +
                " \"seen\\x1b]0;owned\\x07\\x9b\\xc2\\x9b\" under key "
                "file \"/k\"");
  EXPECT_NE(history.find("  changed: \"internal_address,\\x1b]0;"),
            std::string::npos)
      << history;
  EXPECT_NE(history.find("  warnings: \"product-not-uuid,\\x1b]0;"),
            std::string::npos)
      << history;
  for (const std::string& text : {shown, history}) {
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
      return c == '\n' || (c >= 0x20 && c < 0x7f);
    })) << text;
  }
}

// Every JSON line parses whatever a store holds: a label that is no UTF-8
// (a store edited by hand) is written byte by byte, one that is as it is.
TEST(FormatTest, JsonStaysValidForAnyStoredLabel) {
  for (const std::string label : {"h\xffo", "cut \xe6\x9c", "Süd"}) {
    SCOPED_TRACE(label);
    registry::MachineRow machine{1, label, {}, "2026-12-16T00:00:00Z"};
    CodeReport report;
    report.source = {true, 1};
    report.outcome.decision.verdict = registry::Verdict::kKnown;
    report.outcome.decision.machine = machine;
    report.outcome.decision.other_labels = {label};
    report.outcome.decision.sharing_labels = {label};
    for (const std::string& line :
         {FormatCode(report, true),
          FormatMachine(machine, std::nullopt, std::nullopt, true),
          ExportMachine(machine)}) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << line;
    }
  }
  EXPECT_EQ(JsonUtf8("Süd"), "\"Süd\"");
  EXPECT_EQ(JsonUtf8("h\xffo"), "\"h\\u00ffo\"");
}

}  // namespace
}  // namespace tarn::registry_tool
