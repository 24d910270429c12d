#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tarn_machine_registry/arguments.h"
#include "tarn_machine_registry/format.h"
#include "tarn_machine_registry/input.h"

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

TEST(ExportLineTest, RefusesWhatNoExportHolds) {
  const std::string observation =
      R"("id":1,"machine_id":1,"observed_at":"t","code":"c",)"
      R"("product_id":"p","hardware_address":"","internal_address":"",)"
      R"("external_address":"","key_file":"k","warnings":[])";
  struct Case {
    std::string line;
    std::string error;  // a part of it
  };
  const std::vector<Case> cases = {
      {"not json", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"type":"label","id":1})", "neither machine nor observation"},
      {R"({"type":"machine","id":0,"label":"a","enrolled_at":"t"})",
       "\"id\" is missing or not a positive id"},
      {R"({"type":"machine","id":1,"label":"a\tb","enrolled_at":"t",)"
       R"("product_id":null,"hardware_address":null})",
       "control character"},
      {R"({"type":"machine","id":1,"label":"a","enrolled_at":"t",)"
       R"("product_id":"\u0100","hardware_address":null})",
       "\"product_id\" holds a character above U+00FF"},
      {"{\"type\":\"observation\"," + observation +
           R"(,"event":"new","changed":["colour"]})",
       "\"changed\" holds an odd entry"},
      {"{\"type\":\"observation\"," + observation +
           R"(,"event":"stolen","changed":[]})",
       "\"event\" is none of the known ones"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseExportLine(c.line);
    ASSERT_FALSE(parsed.has_value()) << c.line;
    EXPECT_NE(parsed.error().message.find(c.error), std::string::npos)
        << c.line << ": " << parsed.error().message;
  }
}

}  // namespace
}  // namespace tarn::registry_tool
