// tarn_machine_registry on input that would mislead it or its readers:
// labels that look like others, imported ids at the end of the range,
// store fields that hold terminal commands, and --db values that are
// connection strings of another form.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/util/child_process.h"
#include "tests/util/pg_server.h"
#include "tests/util/test_util.h"

namespace tarn::testing {
namespace {

constexpr char kKey[] = "0123456789abcdef0123456789ABCDEF";
constexpr char kUuid1[] = "4c4c4544-0042-3510-8053-b7c04f4e3231";
constexpr char kUuid2[] = "4c4c4544-0042-3510-8053-b7c04f4e3232";
constexpr char kMac1[] = "00:1a:2b:3c:4d:01";
constexpr char kMac2[] = "00:1a:2b:3c:4d:02";
// The highest id an import takes, and the first one past it.
constexpr char kMaxId[] = "9007199254740992";
constexpr char kPastMaxId[] = "9007199254740993";
constexpr char kInt64Max[] = "9223372036854775807";

struct Ran {
  std::string out;
  std::string err;
  int status = -1;
};

std::string Code(std::string_view uuid, std::string_view mac,
                 std::string_view internal, uint32_t seed) {
  return Seal(kKey,
              std::string(uuid) + "^" + std::string(mac) + "^" +
                  std::string(internal) + "^203.0.113.7",
              seed);
}

// Whether a terminal shows `text` as it is: printable ASCII and line feeds.
bool Shown(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == '\n' || (c >= 0x20 && c < 0x7f);
  });
}

// Every `"id":N` of an export, in order.
std::vector<std::string> Ids(const std::string& exported) {
  std::vector<std::string> ids;
  for (size_t at = exported.find("\"id\":"); at != std::string::npos;
       at = exported.find("\"id\":", at + 1)) {
    size_t start = at + 5;
    ids.push_back(exported.substr(start, exported.find(',', start) - start));
  }
  return ids;
}

class RegistryInputTest : public ::testing::Test {
 protected:
  RegistryInputTest()
      : key_(scratch_.Write("machine_id.key", kKey)),
        db_(scratch_.path() + "/machines.db") {}

  // The tool with the test's key and `args`, run in the folder `cwd` when
  // given (where a relative --db would be made).
  Ran Tool(std::vector<std::string> args, const std::string& input = "",
           const std::vector<std::string>& env = {},
           const std::string& cwd = "") {
    args.insert(args.begin(), {TARN_REGISTRY_PATH, "--key-file", key_});
    if (!cwd.empty()) {
      args.insert(args.begin(),
                  {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd});
    }
    std::vector<std::string> environment = {"HOME=/nonexistent"};
    environment.insert(environment.end(), env.begin(), env.end());
    ScratchDir io;
    Ran ran;
    ran.status = WaitChild(StartChild(args, ChildEnvironment(environment),
                                      io.Write("in", input), io.path() + "/out",
                                      io.path() + "/err"))
                     .status;
    ran.out = ReadFile(io.path() + "/out");
    ran.err = ReadFile(io.path() + "/err");
    return ran;
  }
  // The same on the store `db`.
  Ran On(const std::string& db, std::vector<std::string> args,
         const std::string& input = "") {
    args.insert(args.begin(), {"--db", db});
    return Tool(std::move(args), input);
  }

  // An export of one machine, "old-01", and its first observation, with
  // ids `machine` and `observation`.
  std::string OldExport(
      const std::string& machine, const std::string& observation,
      const std::string& observed_at = "\"2026-01-01T00:00:00Z\"",
      const std::string& warnings = "[]") const {
    return "{\"type\":\"machine\",\"id\":" + machine +
           ",\"label\":\"old-01\",\"product_id\":\"" + kUuid1 +
           "\",\"hardware_address\":\"" + kMac1 +
           "\",\"enrolled_at\":\"2026-01-01T00:00:00Z\"}\n"
           "{\"type\":\"observation\",\"id\":" +
           observation + ",\"machine_id\":" + machine +
           ",\"observed_at\":" + observed_at +
           ",\"event\":\"new\",\"code\":\"" +
           Code(kUuid1, kMac1, "10.0.0.2", 1) + "\",\"product_id\":\"" +
           kUuid1 + "\",\"hardware_address\":\"" + kMac1 +
           "\",\"internal_address\":\"10.0.0.2\","
           "\"external_address\":\"203.0.113.7\",\"key_file\":\"" +
           key_ + "\",\"warnings\":" + warnings + ",\"changed\":[]}\n";
  }

  // Ids past 2^53 are refused, naming the field, and nothing is imported;
  // at 2^53 the stores number on from there, history in order. `fresh`
  // gives an empty store's --db value each time.
  void ImportedIdsStayInRange(const std::function<std::string()>& fresh) {
    struct Case {
      std::string export_lines;
      std::string error;
    };
    const std::string outside =
        ", outside the ids from 1 to 9007199254740992 (2^53); nothing "
        "imported\n";
    const std::vector<Case> cases = {
        {OldExport(kInt64Max, "1"),
         "line 1: \"id\" is 9223372036854775807" + outside},
        {OldExport("1", kInt64Max),
         "line 2: \"id\" is 9223372036854775807" + outside},
        {OldExport("1", kPastMaxId),
         "line 2: \"id\" is 9007199254740993" + outside},
        {OldExport("1", "1") + "{\"type\":\"machine\",\"id\":" + kPastMaxId +
             ",\"label\":\"old-02\",\"product_id\":null,"
             "\"hardware_address\":null,"
             "\"enrolled_at\":\"2026-01-01T00:00:00Z\"}\n",
         "line 3: \"id\" is 9007199254740993" + outside},
    };
    for (const Case& c : cases) {
      const std::string db = fresh();
      Ran imported = On(db, {"import"}, c.export_lines);
      EXPECT_EQ(imported.status, 2) << imported.err;
      EXPECT_EQ(imported.err, "tarn_machine_registry: " + c.error);
      Ran exported = On(db, {"export"});
      EXPECT_EQ(exported.status, 0) << exported.err;
      EXPECT_EQ(exported.out, "");
    }

    const std::string db = fresh();
    Ran imported = On(db, {"import"}, OldExport(kMaxId, kMaxId));
    ASSERT_EQ(imported.status, 0) << imported.err;
    const std::string input =
        "old-01 " + Code(kUuid1, kMac1, "10.0.0.3", 2) + "\n" + "new-01 " +
        Code(kUuid2, kMac2, "10.0.0.4", 3) + "\n" + "old-01 " +
        Code(kUuid1, kMac1, "10.0.0.5", 4) + "\n";
    Ran enrolled = On(db, {"enroll"}, input);
    EXPECT_EQ(enrolled.status, 0) << enrolled.err << enrolled.out;
    Ran exported = On(db, {"export"});
    EXPECT_EQ(Ids(exported.out), (std::vector<std::string>{
                                     kMaxId, "9007199254740993",  // machines
                                     kMaxId, "9007199254740993",
                                     "9007199254740994", "9007199254740995"}))
        << exported.out;
    Ran history = On(db, {"history", "old-01"});
    EXPECT_EQ(history.status, 0) << history.err;
    const size_t first = history.out.find("2026-01-01T00:00:00Z new ");
    const size_t second = history.out.find("10.0.0.3");
    const size_t third = history.out.find("10.0.0.5");
    EXPECT_EQ(first, 0u) << history.out;
    EXPECT_LT(first, second) << history.out;
    EXPECT_LT(second, third) << history.out;
    EXPECT_NE(third, std::string::npos) << history.out;
  }

  ScratchDir scratch_;
  const std::string key_;
  const std::string db_;
};

// "#" starts a comment on standard input, so it starts no label given as
// an argument either; a label that shows reordered is refused on both.
TEST_F(RegistryInputTest, LabelsThatLookLikeOthersAreRefusedEverywhere) {
  const std::string code = Code(kUuid1, kMac1, "10.0.0.2", 1);
  Ran argument = On(db_, {"enroll", "#web-01", code});
  EXPECT_EQ(argument.status, 2);
  EXPECT_EQ(argument.err,
            "tarn_machine_registry: the label begins with \"#\", which marks "
            "a comment on standard input: \"#web-01\"\n");
  EXPECT_FALSE(std::filesystem::exists(db_));

  Ran lines =
      On(db_, {"enroll"},
         "web\xe2\x80\xae"
         "10-bew " +
             code + "\n#web-01 " + code + "\nweb-01\xc2\xa0 " + code + "\n");
  EXPECT_EQ(lines.status, 1);
  EXPECT_EQ(lines.out, "");
  EXPECT_EQ(lines.err,
            "tarn_machine_registry: line 1: the label holds a bidirectional "
            "control (U+202E) at byte 4: \"web\\xe2\\x80\\xae10-bew\"\n"
            "tarn_machine_registry: line 3: the label ends with white space "
            "(U+00A0) at byte 7: \"web-01\\xc2\\xa0\"\n");
}

TEST_F(RegistryInputTest, ImportedIdsStayInRangeOnSqlite) {
  int next = 0;
  ImportedIdsStayInRange([&] {
    return scratch_.path() + "/import-" + std::to_string(++next) + ".db";
  });
}

TEST_F(RegistryInputTest, ImportedIdsStayInRangeOnPostgres) {
  auto server = PgServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error();
  int next = 0;
  ImportedIdsStayInRange([&] {
    const std::string name = "import_" + std::to_string(++next);
    EXPECT_TRUE((*server)->CreateDatabase(name));
    // The scheme in upper case names the same database.
    std::string uri = (*server)->SocketUri(name);
    if (next % 2 == 1) uri.replace(0, 10, "POSTGRESQL");
    return uri;
  });
}

// Import refuses what the registry never writes; a store edited by hand
// still holds anything, and show, list and history quote it.
TEST_F(RegistryInputTest, StoreFieldsThatHoldTerminalCommands) {
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\x9b\xc2\x9b";
  struct Case {
    std::string export_lines;
    std::string error;
  };
  const std::vector<Case> cases = {
      {OldExport("1", "1", "\"2026-01-01T00:00:00Z\\u001b[2J\""),
       "line 2: \"observed_at\" is not a time in UTC as the registry writes "
       "it (YYYY-MM-DDTHH:MM:SSZ)"},
      {OldExport("1", "1", "\"2026-02-29T00:00:00Z\""),
       "line 2: \"observed_at\" is not a time"},
      {OldExport("1", "1", "\"2026-01-01T00:00:00Z\"",
                 "[\"no-internal-address\",\"\\u001b]0;owned\\u0007\"]"),
       "line 2: \"warnings\" holds an odd entry: \"\\x1b]0;owned\\x07\""},
  };
  for (const Case& c : cases) {
    Ran imported = On(db_, {"import"}, c.export_lines);
    EXPECT_EQ(imported.status, 2);
    EXPECT_NE(imported.err.find(c.error), std::string::npos) << imported.err;
    EXPECT_EQ(On(db_, {"export"}).out, "");
  }

  ASSERT_EQ(On(db_, {"import"}, OldExport("1", "1")).status, 0);
  const std::string x = "CAST(X'" + ToHex(hostile) + "' AS TEXT)";
  ScratchDir io;
  const std::string sql = "UPDATE machines SET label = 'old-01' || " + x +
                          ", enrolled_at = enrolled_at || " + x + ";" +
                          "UPDATE observations SET observed_at = " + x +
                          ", event = 'seen' || " + x + ", warnings = " + x +
                          ", changed = 'internal_address,' || " + x + ";";
  ASSERT_EQ(WaitChild(StartChild({"/usr/bin/sqlite3", "-batch", db_, sql},
                                 ChildEnvironment({}), io.Write("in", ""),
                                 io.path() + "/out", io.path() + "/err"))
                .status,
            0)
      << ReadFile(io.path() + "/err");

  const std::string label = "old-01" + hostile;
  const std::string escaped = "\\x1b]0;owned\\x07\\x1b[2J\\x9b\\xc2\\x9b";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"},
                                               {"show", label},
                                               {"history", label}}) {
    Ran ran = On(db_, args);
    EXPECT_EQ(ran.status, 0) << args[0] << ": " << ran.err;
    EXPECT_TRUE(Shown(ran.out + ran.err)) << args[0] << ": " << ran.out;
    if (args[0] == "history") {
      EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')),
                "\"" + escaped + "\" \"seen" + escaped + "\" under key file " +
                    "\"" + key_ + "\"");
      EXPECT_NE(ran.out.find("  changed: \"internal_address," + escaped +
                             "\"\n  warnings: \"" + escaped + "\"\n"),
                std::string::npos)
          << ran.out;
    } else {
      EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')),
                "\"old-01" + escaped + "\"");
      EXPECT_NE(ran.out.find("  enrolled:         \"2026-01-01T00:00:00Z" +
                             escaped + "\"\n  last seen:        \"" + escaped +
                             "\" under key file"),
                std::string::npos)
          << ran.out;
    }
  }
}

// Values that look like a connection string but are none of the two URIs
// become no file or folder named after them, and the password in them is
// never shown; an upper-case scheme is a PostgreSQL URI.
TEST_F(RegistryInputTest, DbValuesThatNameNoStore) {
  const LoopbackSocket refusing = BindLoopback(false);
  ASSERT_NE(refusing.port, 0);
  const std::string port = std::to_string(refusing.port);
  const std::string code = Code(kUuid1, kMac1, "10.0.0.2", 1);
  struct Case {
    std::string db;
    std::string error;  // the message after "--db: "
  };
  const std::string hidden =
      " (the value is not shown: it may hold a password)\n";
  const std::vector<Case> cases = {
      {"host=127.0.0.1 port=" + port + " password=s3cret-pw",
       "libpq's key=value form names no store: give a postgresql:// URI, or "
       "./NAME for a file of such a name" +
           hidden},
      {"mysql://registry:s3cret-pw@127.0.0.1/registry",
       "a URI names a store only with the scheme postgresql:// or "
       "postgres://" +
           hidden},
      {" postgresql://registry:s3cret-pw@127.0.0.1:" + port + "/registry",
       "a PostgreSQL URI has white space before or after it" + hidden},
      {"postgresql://registry:s3cret@pw@127.0.0.1:" + port + "/registry",
       "the user name or password of a PostgreSQL URI holds an \"@\", which "
       "ends them there: write it as %40" +
           hidden},
  };
  for (const Case& c : cases) {
    for (bool from_environment : {false, true}) {
      ScratchDir cwd;
      Ran ran = from_environment
                    ? Tool({"enroll", "web-01", code}, "",
                           {"TARN_MACHINE_REGISTRY_DB=" + c.db}, cwd.path())
                    : Tool({"--db", c.db, "enroll", "web-01", code}, "", {},
                           cwd.path());
      EXPECT_EQ(ran.status, 2) << c.db;
      EXPECT_EQ(ran.err, std::string("tarn_machine_registry: ") +
                             (from_environment ? "TARN_MACHINE_REGISTRY_DB: "
                                               : "--db: ") +
                             c.error);
      EXPECT_EQ(ran.out, "");
      EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << c.db;
    }
  }

  // The scheme in capitals: libpq is asked, and the port refuses.
  ScratchDir cwd;
  Ran upper =
      Tool({"--db",
            "POSTGRESQL://registry:s3cret-pw@127.0.0.1:" + port + "/registry",
            "enroll", "web-01", code},
           "", {}, cwd.path());
  EXPECT_EQ(upper.status, 2);
  EXPECT_NE(upper.err.find("cannot connect"), std::string::npos) << upper.err;
  EXPECT_EQ(upper.err.find("s3cret"), std::string::npos) << upper.err;
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

}  // namespace
}  // namespace tarn::testing
