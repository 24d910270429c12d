#include "tarn_registry/open_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::registry {
namespace {

TEST(NameStoreTest, PathsUrisAndConnectionStringsOfAnotherForm) {
  struct Case {
    std::string db;
    std::string named;    // the path or URI taken; empty: refused
    bool postgres;        // when taken
    std::string problem;  // when refused: a part of the reason
  };
  const std::string uri = "postgresql://registry:s3cret@db.example/registry";
  const std::vector<Case> cases = {
      {"/var/lib/tarn/machines.db", "/var/lib/tarn/machines.db", false, ""},
      {"machines.db", "machines.db", false, ""},
      {"./host=db.example", "./host=db.example", false, ""},
      {"file:machines.db", "file:machines.db", false, ""},
      {" machines.db", " machines.db", false, ""},
      {"a b=c", "a b=c", false, ""},
      {uri, uri, true, ""},
      {"postgres://db.example/registry?sslmode=verify-full",
       "postgres://db.example/registry?sslmode=verify-full", true, ""},
      // The scheme in any case; libpq takes it in lower case only.
      {"POSTGRESQL://registry:s3cret@db.example/registry", uri, true, ""},
      {"Postgres://db.example/r", "postgres://db.example/r", true, ""},
      {"postgresql:///registry", "postgresql:///registry", true, ""},
      // An "@" in the query, or an encoded one in the password.
      {"postgresql://u:p@db.example?options=a@b",
       "postgresql://u:p@db.example?options=a@b", true, ""},
      {"postgresql://u:p%40ss@db.example/r",
       "postgresql://u:p%40ss@db.example/r", true, ""},
      {"postgresql://u:p@db.example/r?x=a@b",
       "postgresql://u:p@db.example/r?x=a@b", true, ""},

      {"host=db.example password=s3cret", "", false, "key=value"},
      {"dbname = registry", "", false, "key=value"},
      {"  service=registry", "", false, "key=value"},
      {"mysql://registry:s3cret@db.example/registry", "", false,
       "only with the scheme postgresql:// or postgres://"},
      {"sqlite:///var/lib/tarn/machines.db", "", false, "only with the scheme"},
      {" " + uri, "", false, "white space before or after"},
      {uri + "\n", "", false, "white space before or after"},
      {"\tPOSTGRES://db.example/r", "", false, "white space before or after"},
      {"postgresql:/db.example/r", "", false, "lacks the \"//\""},
      {"postgresql://registry:s3@cret@db.example/registry", "", false,
       "write it as %40"},
      {"postgresql://registry:s3?@x@db.example/registry", "", false,
       "write it as %40"},
      {"postgresql://a@b@db.example?sslmode=require", "", false,
       "write it as %40"},
  };
  for (const Case& c : cases) {
    auto named = NameStore(c.db);
    if (c.named.empty()) {
      if (named) {
        ADD_FAILURE() << c.db << " taken as " << named->db;
        continue;
      }
      EXPECT_NE(named.error().message.find(c.problem), std::string::npos)
          << c.db << ": " << named.error().message;
      EXPECT_NE(named.error().message.find("the value is not shown"),
                std::string::npos);
      EXPECT_EQ(named.error().message.find("s3"), std::string::npos)
          << named.error().message;
      continue;
    }
    if (!named) {
      ADD_FAILURE() << c.db << ": " << named.error().message;
      continue;
    }
    EXPECT_EQ(named->db, c.named) << c.db;
    EXPECT_EQ(named->postgres, c.postgres) << c.db;
    EXPECT_EQ(NamesPostgres(c.db), c.postgres) << c.db;
  }
}

}  // namespace
}  // namespace tarn::registry
