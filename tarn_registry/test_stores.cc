/*
 * Gives store tests an empty place to open and a way to look into it from outside the store. A
 * fresh location is only named or created empty; opening it is a separate step, so a test can ask
 * in between whether anything was made.
 */
#include "tarn_registry/test_stores.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "tarn_registry/open_store.h"

namespace tarn::registry {


FreshStore::FreshStore(Kind kind) : kind_(kind) {
  db_ = kind == Kind::kSqlite ? scratch_.path() + "/machines.db"
                              : FreshPgDatabase();
}

bool FreshStore::Made() const {
  if (kind_ == Kind::kSqlite) {
    struct stat info {};
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      if (::stat((db_ + suffix).c_str(), &info) == 0) return true;
    }
    return ::stat(db_.c_str(), &info) == 0 && info.st_size > 0;
  }
  auto tables =
      SharedPg(nullptr)->Psql(db_.substr(db_.rfind('/') + 1),
                              "SELECT count(*) FROM information_schema.tables"
                              " WHERE table_schema = current_schema()");
  EXPECT_TRUE(tables.has_value()) << tables.error();
  // A failed query counts as made, beside the test failure above. The count arrives with its
  // newline, so no tables reads "0\n".
  return !tables || *tables != "0\n";
}

std::unique_ptr<Store> OpenOrFail(const std::string& db, OpenMode mode) {
  auto store = OpenAnyStore(db, mode);
  EXPECT_TRUE(store.has_value()) << store.error().message;
  return store ? std::move(*store) : nullptr;
}

}  // namespace tarn::registry
