#ifndef TARN_TARN_REGISTRY_TEST_STORES_H_
#define TARN_TARN_REGISTRY_TEST_STORES_H_

// Fresh stores of either kind for the store tests: an SQLite file in a
// scratch folder, or a new database on the one PostgreSQL server this test
// binary starts on first use.

#include <memory>
#include <string>

#include "tarn_registry/store.h"
#include "tests/util/pg_server.h"
#include "tests/util/test_util.h"

namespace tarn::registry {

// The shared server (nullptr with the reason: the test must fail), and a
// new empty database on it (its URI, or "" on failure).
using tarn::testing::FreshPgDatabase;
using tarn::testing::SharedPg;

enum class Kind { kSqlite, kPostgres };

// A suite of `fixture` (a TestWithParam<Kind>) on both stores, named
// "Sqlite" and "Pg" in the test's name.
#define TARN_STORE_KINDS(fixture)                                             \
  INSTANTIATE_TEST_SUITE_P(                                                   \
      BothStores, fixture, ::testing::Values(Kind::kSqlite, Kind::kPostgres), \
      [](const auto& p) {                                                     \
        return std::string(p.param == Kind::kSqlite ? "Sqlite" : "Pg");       \
      })

// A store of either kind (a path or a URI, as FreshStore::db() gives), or
// nullptr with a test failure saying why.
std::unique_ptr<Store> OpenOrFail(const std::string& db, OpenMode mode);

// A store location of one kind; removed with the object (the SQLite file)
// or with the server (a database).
class FreshStore {
 public:
  explicit FreshStore(Kind kind);
  // A path or a URI for OpenAnyStore; "" when the server could not start.
  const std::string& db() const { return db_; }
  // Whether anything was made there: the file (with anything in it, or a
  // log beside it), or any table in the database.
  bool Made() const;

 private:
  Kind kind_;
  tarn::testing::ScratchDir scratch_;
  std::string db_;
};

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_TEST_STORES_H_
