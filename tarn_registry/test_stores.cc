#include "tarn_registry/test_stores.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "tarn_registry/open_store.h"

namespace tarn::registry {

using tarn::testing::PgServer;

PgServer* SharedPg(std::string* why) {
  static std::string error;
  static std::unique_ptr<PgServer> server = [] {
    auto started = PgServer::Start();
    if (!started) {
      error = started.error();
      return std::unique_ptr<PgServer>();
    }
    return std::move(*started);
  }();
  if (!server && why != nullptr) *why = error;
  return server.get();
}

std::string FreshPgDatabase() {
  static int next = 0;
  std::string why;
  PgServer* server = SharedPg(&why);
  if (server == nullptr) {
    ADD_FAILURE() << "no PostgreSQL server: " << why;
    return "";
  }
  const std::string name = "case_" + std::to_string(++next);
  if (!server->CreateDatabase(name)) {
    ADD_FAILURE() << "cannot create database " << name;
    return "";
  }
  return server->SocketUri(name);
}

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
  return !tables || *tables != "0\n";
}

std::unique_ptr<Store> OpenOrFail(const std::string& db, OpenMode mode) {
  auto store = OpenAnyStore(db, mode);
  EXPECT_TRUE(store.has_value()) << store.error().message;
  return store ? std::move(*store) : nullptr;
}

}  // namespace tarn::registry
