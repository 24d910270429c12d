#include "tarn_registry/database_path.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::registry {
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
    auto path = DatabasePath(c.db, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(path.value_or(""), c.path);
  }
}

// The value given, from the option or the environment, is taken as the
// registry library names stores, and a refusal says where it came from.
TEST(DatabasePathTest, ValuesGivenNameAStoreOrAreRefused) {
  std::optional<std::string> given = "POSTGRES://db.example/registry";
  auto path = DatabasePath(given, [](const char*) { return nullptr; });
  EXPECT_EQ(path.value_or(""), "postgres://db.example/registry");

  given = "host=db.example password=s3cret";
  path = DatabasePath(given, [](const char*) { return nullptr; });
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message.rfind("--db: libpq's key=value form", 0), 0u)
      << path.error().message;

  given.reset();
  path = DatabasePath(given, [](const char* name) -> const char* {
    return std::string_view(name) == "TARN_MACHINE_REGISTRY_DB"
               ? " postgresql://u:s3cret@db.example/r"
               : "/h";
  });
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message.rfind("TARN_MACHINE_REGISTRY_DB: ", 0), 0u)
      << path.error().message;
  EXPECT_EQ(path.error().message.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace tarn::registry
