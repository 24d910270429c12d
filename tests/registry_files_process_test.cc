// tarn_machine_registry on the files it is given: files it must adopt,
// refuse or leave alone, damaged files, files of other users, and
// registries of earlier schema versions.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/registry_process.h"

namespace tarn::testing {
namespace {

// An empty file that someone else made, or that others may open, is not
// taken for the registry: what is written into it would be theirs to read.
TEST_F(RegistryProcessTest, AnEmptyFileIsAdoptedOnlyWhenPrivate) {
  struct Case {
    const char* what;
    unsigned mode;
    uid_t owner;
    std::string message;  // "" when adopted
  };
  const std::vector<Case> cases = {
      {"shared folder, mode 0666", 0666, 0,
       "holds no registry yet and others may open it (mode 0666)"},
      {"readable by the group", 0640, 0,
       "holds no registry yet and others may open it (mode 0640)"},
      {"another user's", 0600, 65534,
       "holds no registry yet and belongs to another user (uid 65534)"},
      {"the caller's own and private", 0600, 0, ""},
  };
  const std::string code = Seal(Plain(kUuid1, kMac1), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string db = dir.Write("machines.db", "", c.mode);
    ASSERT_EQ(::chown(db.c_str(), c.owner, 0), 0);
    Ran ran = RunProgram({TARN_REGISTRY_PATH, "--db", db, "enroll", "a", code},
                         "", Environment({}, key_));
    struct stat info {};
    ASSERT_EQ(::stat(db.c_str(), &info), 0);
    if (c.message.empty()) {
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_GT(info.st_size, 0);
      continue;
    }
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.err, "tarn_machine_registry: " + db + ": " + c.message +
                           "; a registry is made only in " +
                           (c.owner == 0 ? "a private file: chmod 600 it, or "
                                           "remove it\n"
                                         : "a file of one's own: remove it, "
                                           "or name another\n"));
    EXPECT_EQ(info.st_size, 0);
    EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
  }
}

// A relative --db is a file in the working folder, whatever its name looks
// like to SQLite: never an in-memory database nor a URI.
TEST_F(RegistryProcessTest, ARelativeNameIsAFile) {
  const std::string code = Seal(Plain(kUuid1, kMac1), 1);
  for (const char* name : {":memory:", "file:machines.db?mode=memory"}) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    auto in_dir = [&](std::vector<std::string> args) {
      args.insert(args.begin(),
                  {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh",
                   dir.path(), TARN_REGISTRY_PATH, "--db", name});
      return RunProgram(args, "", Environment({}, key_));
    };
    Ran enroll = in_dir({"enroll", "a", code});
    EXPECT_EQ(enroll.status, 0) << enroll.err;
    Ran list = in_dir({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out.substr(0, 4), "\"a\"\n") << list.out;
    EXPECT_GT(std::filesystem::file_size(dir.path() + "/" + name), 0u);
  }
}

// Eight bytes of an index page overwritten: the tool stops at the damage,
// says how to look at it, and records nothing on top of it.
TEST_F(RegistryProcessTest, ADamagedFileIsRefusedNotWritten) {
  constexpr unsigned kMachines = 3000;
  std::string input, again;
  for (unsigned i = 0; i < kMachines; ++i) {
    input += FleetLabel(i) + " " + Seal(FleetPlain(i), i) + "\n";
    again += "again-" + FleetLabel(i) + " " +
             Seal(FleetPlain(i), kMachines + i) + "\n";
  }
  ASSERT_EQ(Registry({"enroll"}, input).status, 0);
  // Everything into the file itself, then a leaf of the product index.
  Sql("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string page =
      Sql("SELECT pageno FROM dbstat WHERE name = 'machines_product_key'"
          " AND pagetype = 'leaf' ORDER BY pageno LIMIT 1");
  ASSERT_FALSE(page.empty());
  {
    std::fstream file(db_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((std::stol(page) - 1) * 4096 + 4000);
    file.write("\0\0\0\0\0\0\0\0", 8);
  }
  for (const char* command : {"enroll", "check"}) {
    SCOPED_TRACE(command);
    Ran ran = Registry({command}, again);
    EXPECT_EQ(ran.status, 2) << ran.out.substr(0, 3000);
    EXPECT_NE(ran.err.find(db_ + ": the file is damaged (database disk image "
                                 "is malformed); nothing more is written to "
                                 "it: check it with sqlite3 FILE 'PRAGMA "
                                 "integrity_check'"),
              std::string::npos)
        << ran.err;
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM machines NOT INDEXED;"
                " SELECT count(*) FROM observations;"),
            "3000\n3000\n");
}

// A user who may not write what the registry needs beside it hears what is
// wrong and what to do; a read-only registry's reader leaves nothing behind
// that its writer then cannot use.
TEST_F(RegistryProcessTest, WhatAnotherUserMayNotWriteIsNamed) {
  constexpr uid_t kNobody = 65534;
  ScratchDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string dir = top.path() + "/desk";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  const std::string key = top.Write("key", kTestKey, 0644);
  const std::string db = dir + "/machines.db";
  auto as_nobody = [&](std::vector<std::string> args) {
    args.insert(
        args.begin(),
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         TARN_REGISTRY_PATH, "--db", db, "--key-file", key});
    return RunProgram(args, "", Environment({}, key_));
  };
  ASSERT_EQ(as_nobody({"enroll", "a", Seal(Plain(kUuid1, kMac1), 1)}).status,
            0);

  // Read-only for a while (an archive): list, then writable again.
  ASSERT_EQ(::chmod(db.c_str(), 0400), 0);
  EXPECT_EQ(as_nobody({"list"}).status, 0);
  ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
  Ran again = as_nobody({"enroll", "b", Seal(Plain(kUuid2, kMac2), 2)});
  EXPECT_EQ(again.status, 0) << again.err;

  // Read by another user (uid 1) in a folder all may write, as a service
  // user's registry is read by others: what that reader made goes with it.
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  Ran other =
      RunProgram({"/usr/bin/setpriv", "--reuid=1", "--regid=1",
                  "--clear-groups", TARN_REGISTRY_PATH, "--db", db, "list"},
                 "", Environment({}, key_));
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(db + "-shm"));
  Ran owner = as_nobody({"enroll", "d", Seal(Plain(kUuid3, kMac3), 4)});
  EXPECT_EQ(owner.status, 0) << owner.err;
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(db.c_str(), 0600), 0);

  // A folder it may not write.
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  Ran list = as_nobody({"list"});
  EXPECT_EQ(list.status, 2);
  EXPECT_NE(list.err.find("; its folder " + dir +
                          " cannot be written by this user, and the registry "
                          "keeps its -wal and -shm files there"),
            std::string::npos)
      << list.err;
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);

  // A -shm of root's, left by a run as root.
  WriteFile(db + "-shm", std::string(32768, '\0'), 0600);
  for (const char* command : {"list", "enroll"}) {
    SCOPED_TRACE(command);
    Ran ran = std::string(command) == "list"
                  ? as_nobody({"list"})
                  : as_nobody({"enroll", "c", Seal(Plain(kUuid3, kMac3), 3)});
    EXPECT_EQ(ran.status, 2);
    EXPECT_NE(ran.err.find("; " + db +
                           "-shm cannot be written by this user "
                           "(it belongs to uid 0, mode 0600)"),
              std::string::npos)
        << ran.err;
  }
}

// `good` with a schema version newer than this tool knows, in `*newer`.
void MakeNewerSchema(const std::string& good, const std::string& key,
                     std::string* newer) {
  ScratchDir other;
  const std::string path = other.path() + "/newer.db";
  WriteFile(path, good);
  Ran set = RunProgram({"/usr/bin/sqlite3", path, "PRAGMA user_version = 7"},
                       "", Environment({}, key));
  ASSERT_EQ(set.status, 0) << set.err;
  *newer = ReadFile(path);
}

// Another program's SQLite file, in `*foreign`.
void MakeForeignSqlite(const std::string& key, std::string* foreign) {
  ScratchDir other;
  const std::string path = other.path() + "/foreign.db";
  Ran made = RunProgram({"/usr/bin/sqlite3", path,
                         "CREATE TABLE t (x); INSERT INTO t VALUES (1)"},
                        "", Environment({}, key));
  ASSERT_EQ(made.status, 0) << made.err;
  *foreign = ReadFile(path);
}

TEST_F(RegistryProcessTest, RefusesFilesItCannotUseAndLeavesThemAlone) {
  const std::string code = Seal(Plain(kUuid1, kMac1), 1);
  ASSERT_EQ(Registry({"enroll", "web-01", code}).status, 0);
  std::string fleet;
  for (unsigned i = 0; i < 3000; ++i) {
    fleet += FleetLabel(i) + " " + Seal(FleetPlain(i), i) + "\n";
  }
  ASSERT_EQ(Registry({"enroll"}, fleet).status, 0);
  const std::string good = ReadFile(db_);
  ASSERT_FALSE(good.empty());

  std::string corrupt = good;
  std::fill(corrupt.begin() + 8192, corrupt.end() - 8192, '\xa5');
  std::string newer;
  ASSERT_NO_FATAL_FAILURE(MakeNewerSchema(good, key_, &newer));
  std::string foreign;
  ASSERT_NO_FATAL_FAILURE(MakeForeignSqlite(key_, &foreign));

  struct Case {
    const char* what;
    std::string content;
    std::string message;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {"not SQLite", "name,code\nweb-01,abc\n", "file is not a database"},
      {"corrupt", corrupt, "database disk image is malformed"},
      {"newer schema", newer,
       "made by a newer tarn_machine_registry (schema version 7; this one "
       "knows up to 6); left unchanged"},
      {"another program's SQLite file", foreign,
       "not a machine registry: an SQLite file of something else"},
  };
  for (const Case& c : cases) {
    WriteFile(db_, c.content);
    std::filesystem::remove(db_ + "-wal");
    std::filesystem::remove(db_ + "-shm");
    const std::vector<std::vector<std::string>> commands = {
        {"enroll", "web-02", Seal(FleetPlain(99999), 5)},
        {"enroll"},
        {"check", code},
        {"list"},
        {"forget", "host-7"},
        {"import"},
    };
    for (const auto& command : commands) {
      Ran ran = Registry(command, command[0] == "enroll" ? fleet : "");
      EXPECT_EQ(ran.status, 2) << c.what << ", " << command[0];
      EXPECT_NE(ran.err.find(db_ + ": "), std::string::npos)
          << c.what << ", " << command[0] << ": " << ran.err;
      EXPECT_NE(ran.err.find(c.message), std::string::npos)
          << c.what << ", " << command[0] << ": " << ran.err;
      EXPECT_EQ(ReadFile(db_), c.content) << c.what << ", " << command[0];
    }
  }

  // On a read-only file system reading works and writing says why not.
  WriteFile(db_, good);
  Ran read = Registry({"check", code}, "", {},
                      {.read_only = scratch_.path(), .emptied = {}});
  EXPECT_EQ(read.status, 0) << read.err;
  Ran write = Registry({"enroll", "web-02", Seal(FleetPlain(99999), 5)}, "", {},
                       {.read_only = scratch_.path(), .emptied = {}});
  EXPECT_EQ(write.status, 2);
  EXPECT_NE(write.err.find(db_ + ": cannot be written: Read-only file system"),
            std::string::npos)
      << write.err;
  EXPECT_EQ(ReadFile(db_), good);
}

// The tables of the first schema version, as that version made them.
constexpr char kFirstSchemaSql[] =
    "CREATE TABLE machines (machine_id INTEGER PRIMARY KEY,"
    " label TEXT NOT NULL UNIQUE, product_id BLOB, hardware_address BLOB,"
    " enrolled_at TEXT NOT NULL);"
    "CREATE INDEX machines_product_id ON machines (product_id);"
    "CREATE INDEX machines_hardware_address ON machines (hardware_address);"
    "CREATE TABLE observations (observation_id INTEGER PRIMARY KEY,"
    " machine_id INTEGER NOT NULL"
    "  REFERENCES machines (machine_id) ON DELETE CASCADE,"
    " observed_at TEXT NOT NULL, event TEXT NOT NULL, code BLOB NOT NULL,"
    " product_id BLOB NOT NULL, hardware_address BLOB NOT NULL,"
    " internal_address BLOB NOT NULL, external_address BLOB NOT NULL,"
    " key_file TEXT NOT NULL, warnings TEXT NOT NULL,"
    " changed TEXT NOT NULL);"
    "CREATE INDEX observations_machine_id ON observations (machine_id);";

// A machine's row as the first schema version wrote it.
std::string FirstMachineSql(int id, const char* label, const char* uuid,
                            const char* mac) {
  char row[256];
  std::snprintf(row, sizeof row,
                "INSERT INTO machines VALUES (%d, '%s', CAST('%s' AS BLOB),"
                " CAST('%s' AS BLOB), '2026-01-01T00:00:00Z');",
                id, label, uuid, mac);
  return row;
}

// The stored key of an element (FNV-1a, 64 bits, as a signed integer).
std::string ElementKey(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char b : bytes) hash = (hash ^ b) * 0x100000001b3u;
  return std::to_string(static_cast<int64_t>(hash));
}

// A registry of the first schema version, as that version wrote it: read
// as it is, and brought up to date (element keys) by the first write.
TEST_F(RegistryProcessTest, FirstSchemaVersionIsReadAsItIsAndMigratedOnWrite) {
  Sql(kFirstSchemaSql + FirstMachineSql(1, "web-01", kUuid1, kMac1) +
      FirstMachineSql(2, "web-02", kUuid2, kMac2) +
      FirstMachineSql(3, "web-dup", kUuid1, kMac3) +
      "PRAGMA user_version = 1; PRAGMA application_id = 1952543342;");
  const std::string first = ReadFile(db_);
  const std::string duplicates =
      "\"web-01\" and \"web-dup\" share product id \"" + std::string(kUuid1) +
      "\"\n";

  Ran check = Registry({"check", Seal(Plain(kUuid2, kMac2), 1)});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("known as \"web-02\""), std::string::npos)
      << check.out;
  EXPECT_EQ(Registry({"duplicates"}).out, duplicates);
  EXPECT_EQ(ReadFile(db_), first);

  Ran enroll = Registry(
      {"enroll", "web-04", Seal(Plain(kUuid3, "00:1a:2b:3c:4d:04"), 2)});
  EXPECT_EQ(enroll.status, 0) << enroll.err;
  EXPECT_EQ(Sql("PRAGMA user_version"), "6\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM machines WHERE product_key IS NULL"
                " OR hardware_key IS NULL"),
            "0\n");
  check = Registry({"check", Seal(Plain(kUuid2, kMac2), 3)});
  EXPECT_NE(check.out.find("known as \"web-02\""), std::string::npos)
      << check.out << check.err;
  EXPECT_EQ(Registry({"duplicates"}).out, duplicates);
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok\n");
}

// A registry of the second schema version keys its elements as received. A
// reader must find them in any letter case all the same, and leave the file
// as it is; the first write keys them anew, in lower case. (Codes carry
// hardware addresses in lower case only; capitals come from elsewhere, an
// import or an older tool.)
TEST_F(RegistryProcessTest, SecondSchemaVersionIsReadAsItIsAndMigratedOnWrite) {
  constexpr char kUuid1Caps[] = "4C4C4544-0042-3510-8053-B7C04F4E3231";
  constexpr char kUuid2Caps[] = "4C4C4544-0042-3510-8053-B7C04F4E3232";
  constexpr char kMac1Caps[] = "00:1A:2B:3C:4D:01";
  const struct {
    const char* label;
    const char* uuid;
    const char* mac;
  } machines[] = {{"web-01", kUuid1Caps, kMac1Caps},
                  {"web-02", kUuid2, kMac2},
                  {"web-dup", kUuid1, kMac3}};
  // The first version's rows, then what the second version's migration
  // did: keys of the elements as received.
  std::string sql = kFirstSchemaSql;
  std::string keys;
  int id = 0;
  for (const auto& m : machines) {
    ++id;
    sql += FirstMachineSql(id, m.label, m.uuid, m.mac);
    keys += "UPDATE machines SET product_key = " + ElementKey(m.uuid) +
            ", hardware_key = " + ElementKey(m.mac) +
            " WHERE machine_id = " + std::to_string(id) + ";";
  }
  sql +=
      "ALTER TABLE machines ADD COLUMN product_key INTEGER;"
      "ALTER TABLE machines ADD COLUMN hardware_key INTEGER;" +
      keys +
      "DROP INDEX machines_product_id;"
      "DROP INDEX machines_hardware_address;"
      "CREATE INDEX machines_product_key ON machines (product_key);"
      "CREATE INDEX machines_hardware_key ON machines (hardware_key);";
  Sql(sql + "PRAGMA user_version = 2; PRAGMA application_id = 1952543342;");
  const std::string second = ReadFile(db_);
  const std::string duplicates =
      "\"web-01\" and \"web-dup\" share product id \"" +
      std::string(kUuid1Caps) + "\"\n";
  // web-01's product identifier as received, and in lower case; web-02's
  // in capitals.
  auto known = [&](uint32_t seed) {
    for (const auto& [code, label] :
         {std::pair{Plain(kUuid1Caps, kMac1), "web-01"},
          std::pair{Plain(kUuid1, kMac1), "web-01"},
          std::pair{Plain(kUuid2Caps, kMac2), "web-02"}}) {
      Ran check = Registry({"--match", "all", "check", Seal(code, ++seed)});
      EXPECT_EQ(check.status, 0) << code << ": " << check.out << check.err;
      EXPECT_NE(check.out.find("known as \"" + std::string(label) + "\""),
                std::string::npos)
          << code << ": " << check.out;
    }
  };
  known(10);
  EXPECT_EQ(Registry({"duplicates"}).out, duplicates);
  EXPECT_EQ(ReadFile(db_), second);

  Ran enroll = Registry(
      {"enroll", "web-04", Seal(Plain(kUuid3, "00:1a:2b:3c:4d:04"), 2)});
  EXPECT_EQ(enroll.status, 0) << enroll.err;
  EXPECT_EQ(Sql("PRAGMA user_version"), "6\n");
  EXPECT_EQ(Sql("SELECT machine_id FROM machines WHERE product_key = " +
                ElementKey(kUuid1) + " OR hardware_key = " + ElementKey(kMac1) +
                " ORDER BY machine_id"),
            "1\n3\n");
  known(20);
  EXPECT_EQ(Registry({"duplicates"}).out, duplicates);
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok\n");
}

// A registry of the third schema version, as its statements left it, has
// no licences: read as it is, it lists none and stays unchanged; the first
// licence issued migrates it, and the machines keep being found.
TEST_F(RegistryProcessTest, ThirdSchemaVersionListsNoLicencesAndMigrates) {
  std::string sql = kFirstSchemaSql +
                    FirstMachineSql(1, "web-01", kUuid1, kMac1) +
                    FirstMachineSql(2, "web-02", kUuid2, kMac2);
  sql +=
      "ALTER TABLE machines ADD COLUMN product_key INTEGER;"
      "ALTER TABLE machines ADD COLUMN hardware_key INTEGER;"
      "DROP INDEX machines_product_id;"
      "DROP INDEX machines_hardware_address;"
      "CREATE INDEX machines_product_key ON machines (product_key);"
      "CREATE INDEX machines_hardware_key ON machines (hardware_key);";
  int id = 0;
  for (const auto& [uuid, mac] : {std::pair{kUuid1, kMac1}, {kUuid2, kMac2}}) {
    sql += "UPDATE machines SET product_key = " + ElementKey(uuid) +
           ", hardware_key = " + ElementKey(mac) +
           " WHERE machine_id = " + std::to_string(++id) + ";";
  }
  Sql(sql + "PRAGMA user_version = 3; PRAGMA application_id = 1952543342;");
  const std::string third = ReadFile(db_);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"licence", "list"},
        {"licence", "list", "--json", "web-01"},
        {"licence", "show", std::string(32, 'a')}}) {
    Ran ran = Registry(args);
    EXPECT_EQ(ran.status, args[1] == "show" ? 1 : 0) << ran.err;
    EXPECT_EQ(ran.out, "");
  }
  EXPECT_EQ(ReadFile(db_), third);

  const std::string key = scratch_.path() + "/desk.pem";
  Ran made = RunProgram(
      {"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key}, "",
      Environment({}, key_));
  ASSERT_EQ(made.status, 0) << made.err;
  ::chmod(key.c_str(), 0600);
  Ran issued = Registry({"licence", "issue", "web-01", "--signing-key", key,
                         "--product", "Atlas", "--perpetual"});
  EXPECT_EQ(issued.status, 0) << issued.err;
  EXPECT_EQ(Sql("PRAGMA user_version"), "6\n");
  EXPECT_EQ(Sql("SELECT label, product, expires_at IS NULL FROM licences"),
            "web-01|Atlas|1\n");
  Ran check = Registry({"check", Seal(Plain(kUuid2, kMac2), 3)});
  EXPECT_NE(check.out.find("known as \"web-02\""), std::string::npos)
      << check.out << check.err;
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok\n");
}

}  // namespace
}  // namespace tarn::testing
