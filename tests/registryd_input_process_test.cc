// What tarn_machine_registryd makes of a client's bytes, on either store:
// labels and texts the desk refuses are refused before the store, the
// client behind a trusted proxy, the budget of the routes that take no
// token, the list of revocations signed once for each change, and the key
// file as answers name it. curl is the client, from several loopback
// addresses of the binary's own network namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/registryd_fixture.h"

namespace tarn::testing {
namespace {

class RegistrydInputTest : public RegistrydTest {
 protected:
  // What one curl from the local address `from` saw of each of `paths` in
  // turn, "STATUS" or "STATUS RETRY-AFTER" each; `args` go before the
  // first (a method, headers, a body for all).
  std::vector<std::string> Many(const Daemon& daemon, const std::string& from,
                                const std::vector<std::string>& args,
                                const std::vector<std::string>& paths) {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-sS",
                                     "--interface",
                                     from,
                                     "--max-time",
                                     "60",
                                     "-w",
                                     "%{http_code} %header{retry-after}\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const std::string& path : paths) {
      argv.insert(argv.end(),
                  {"-o", "/dev/null",
                   "http://127.0.0.1:" + std::to_string(daemon.port()) + path});
    }
    Ran ran = RunProgram(argv, "", ChildEnvironment({}));
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::vector<std::string> seen;
    for (size_t at = 0; at < ran.out.size();) {
      const size_t end = ran.out.find('\n', at);
      seen.emplace_back(utils::Trim(ran.out.substr(at, end - at)));
      at = end == std::string::npos ? ran.out.size() : end + 1;
    }
    return seen;
  }

  // The server's sessions on the case's database, each by its process and
  // when it began: a session lost and opened again shows as another.
  std::string Sessions() {
    const std::string name = db_.substr(db_.rfind('/') + 1);
    auto sessions = Server().Psql(
        "postgres",
        "SELECT string_agg(pid || ' ' || backend_start, ',' ORDER BY pid)"
        " FROM pg_stat_activity WHERE datname = '" +
            name + "'");
    EXPECT_TRUE(sessions.has_value()) << sessions.error();
    return sessions.value_or("");
  }

  // The audit log's rows, oldest first.
  std::vector<Json> Audit() {
    Ran audit = Registry({"audit", "--json"});
    EXPECT_EQ(audit.status, 0) << audit.err;
    return JsonLines(audit.out);
  }
};

TEST_P(RegistrydInputTest, WhatTheDeskRefusesIsRefusedBeforeTheStore) {
  const std::string all = Token("desk", "enroll,read,licence");
  // One thread: one connection to the store, whose session must last.
  auto daemon = Start({"--signing-key", SigningKey(), "--threads", "1"});
  ASSERT_EQ(daemon
                ->Request({"POST", "/v1/enroll", all, "application/json",
                           EnrollBody("web-01", Seal(Plain(kUuid1, kMac1), 1))})
                .status,
            200);
  struct Case {
    const char* method;
    const char* path;
    const char* body;  // nullptr: none
    int status;
    const char* code;
  } cases[] = {
      // Not UTF-8, NUL, an overlong "/", a control character: no label.
      {"GET", "/v1/machines/%ff", nullptr, 404, "not_found"},
      {"GET", "/v1/machines/%00", nullptr, 404, "not_found"},
      {"GET", "/v1/machines/%c0%af", nullptr, 404, "not_found"},
      {"GET", "/v1/machines/web%0901/history", nullptr, 404, "not_found"},
      {"GET", "/v1/licences/%ff", nullptr, 400, "malformed"},
      {"POST", "/v1/licences",
       R"({"label":"web\u0000","product":"Atlas","perpetual":true})", 422,
       "bad_label"},
      {"POST", "/v1/licences",
       R"({"label":"web-01","product":"At\u0000las","perpetual":true})", 422,
       "bad_licence"},
      {"POST", "/v1/licences",
       R"({"label":"web-01","product":"Atlas","perpetual":true,)"
       R"("features":{"seats\u0001":"5"}})",
       422, "bad_licence"},
      {"POST", "/v1/enroll", R"({"label":"web\u0000","code":"x"})", 422,
       "bad_label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " +
                 (c.body ? c.body : ""));
    Call call{c.method, c.path, all};
    if (c.body) {
      call.type = "application/json";
      call.body = c.body;
    }
    Http answer = daemon->Request(call);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json()["error"]["code"], c.code) << answer.body;
  }

  // A hundred more, and the store's session is the one it was.
  const std::string before = GetParam() == Kind::kPostgres ? Sessions() : "";
  const std::vector<std::string> bearer = {"-H",
                                           "Authorization: Bearer " + all};
  std::vector<std::string> paths;
  for (int i = 0; i < 25; ++i) {
    paths.insert(paths.end(), {"/v1/machines/%ff", "/v1/machines/%00",
                               "/v1/machines/%c0%af/history"});
  }
  const auto gets = Many(*daemon, "127.0.0.1", bearer, paths);
  EXPECT_EQ(std::count(gets.begin(), gets.end(), "404"), 75);
  std::vector<std::string> post = bearer;
  post.insert(post.end(),
              {"-H", "Content-Type: application/json", "--data-binary",
               R"({"label":"web\u0000","product":"Atlas","perpetual":true})"});
  const auto posts = Many(*daemon, "127.0.0.1", post,
                          std::vector<std::string>(25, "/v1/licences"));
  EXPECT_EQ(std::count(posts.begin(), posts.end(), "422"), 25);
  if (GetParam() == Kind::kPostgres) {
    EXPECT_NE(before, "");
    EXPECT_EQ(Sessions(), before);
  }
}

TEST_P(RegistrydInputTest, TheClientBehindATrustedProxyIsTheAddressItAdded) {
  const std::string bot = Token("fleet-bot", "enroll");
  auto daemon = Start({"--trusted-proxy", "127.0.0.2"});
  struct Case {
    const char* from;
    std::vector<std::string> lines;  // X-Forwarded-For, in order
    const char* remote;              // in the audit log
  } cases[] = {
      {"127.0.0.2", {"203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.2", {"2001:db8::7"}, "2001:db8::7"},
      // What the client sent comes first; the proxy's address is last.
      {"127.0.0.2", {"10.1.1.1", "198.51.100.4, 203.0.113.10"}, "203.0.113.10"},
      // Not an address: the proxy's own, not an earlier one.
      {"127.0.0.2", {"203.0.113.11:443"}, "127.0.0.2"},
      {"127.0.0.2", {"203.0.113.12", "unknown"}, "127.0.0.2"},
      {"127.0.0.2", {}, "127.0.0.2"},
      // A peer not trusted says what it likes, and is not believed.
      {"127.0.0.1", {"203.0.113.13"}, "127.0.0.1"},
  };
  unsigned machine = 0;
  for (const Case& c : cases) {
    ++machine;
    std::vector<std::string> args = {
        "-X",
        "POST",
        "-H",
        "Authorization: Bearer " + bot,
        "-H",
        "Content-Type: application/json",
        "--data-binary",
        EnrollBody(FleetLabel(machine), Seal(FleetPlain(machine), machine))};
    for (const std::string& line : c.lines) {
      args.insert(args.end(), {"-H", "X-Forwarded-For: " + line});
    }
    EXPECT_EQ(Many(*daemon, c.from, args, {"/v1/enroll"}),
              std::vector<std::string>{"200"});
  }
  std::vector<Json> rows = Audit();
  std::erase_if(rows,
                [](const Json& row) { return row["action"] != "enroll"; });
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["subject"], FleetLabel(static_cast<unsigned>(i + 1)));
    EXPECT_EQ(rows[i]["remote"], cases[i].remote) << i;
  }
}

TEST_P(RegistrydInputTest, RoutesWithoutATokenHaveABudgetPerAddressAndRoute) {
  auto daemon = Start({"--signing-key", SigningKey(), "--public-rate-limit",
                       "1", "--trusted-proxy", "127.0.0.2"});
  // A burst of two, then one a second: ten at once run past it.
  const auto flood = Many(*daemon, "127.0.0.1", {},
                          std::vector<std::string>(10, "/v1/revocations"));
  ASSERT_EQ(flood.size(), 10u);
  EXPECT_EQ(flood[0], "200");
  EXPECT_EQ(flood[1], "200");
  EXPECT_NE(std::find(flood.begin(), flood.end(), "429 1"), flood.end());
  // The address's /healthz has a bucket of its own, and so has another
  // address.
  EXPECT_EQ(Many(*daemon, "127.0.0.1", {}, {"/healthz"}),
            std::vector<std::string>{"200"});
  EXPECT_EQ(Many(*daemon, "127.0.0.3", {}, {"/v1/revocations"}),
            std::vector<std::string>{"200"});
  // Behind the trusted proxy, each client its own.
  const std::vector<std::string> client = {"-H",
                                           "X-Forwarded-For: 203.0.113.5"};
  const auto proxied = Many(*daemon, "127.0.0.2", client,
                            std::vector<std::string>(10, "/v1/revocations"));
  EXPECT_NE(std::find(proxied.begin(), proxied.end(), "429 1"), proxied.end());
  EXPECT_EQ(Many(*daemon, "127.0.0.2", {"-H", "X-Forwarded-For: 203.0.113.6"},
                 {"/v1/revocations"}),
            std::vector<std::string>{"200"});
}

TEST_P(RegistrydInputTest, TheListOfRevocationsIsSignedOnceForEachChange) {
  const std::string all = Token("desk", "enroll,licence");
  const std::string key = SigningKey();
  // Two daemons on one store: each learns of the other's revocations.
  auto first = Start({"--signing-key", key});
  auto second = Start({"--signing-key", key});
  ASSERT_EQ(first
                ->Request({"POST", "/v1/enroll", all, "application/json",
                           EnrollBody("web-01", Seal(Plain(kUuid1, kMac1), 1))})
                .status,
            200);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    Http issued = first->Request(
        {"POST", "/v1/licences", all, "application/json",
         R"({"label":"web-01","product":"Atlas","perpetual":true})"});
    ASSERT_EQ(issued.status, 201) << issued.body;
    ids.push_back(issued.json()["licence_id"]);
  }
  const Call list{"GET", "/v1/revocations"};
  // Signed again, a list would carry a later issued_at.
  auto unchanged_after_a_second = [&](const std::string& file) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(first->Request(list).body, file);
  };
  const std::string none = first->Request(list).body;
  EXPECT_NE(RevocationsPayload(none).find("\"revoked\":[]"), std::string::npos)
      << none;
  unchanged_after_a_second(none);

  ASSERT_EQ(second->Request({"POST", "/v1/licences/" + ids[0] + "/revoke", all})
                .status,
            200);
  const std::string one = first->Request(list).body;
  EXPECT_NE(RevocationsPayload(one).find("\"revoked\":[\"" + ids[0] + "\"]"),
            std::string::npos)
      << RevocationsPayload(one);
  unchanged_after_a_second(one);

  // Revoked by the tool on the store itself.
  ASSERT_EQ(Registry({"licence", "revoke", ids[1]}).status, 0);
  std::sort(ids.begin(), ids.end());
  const std::string both = first->Request(list).body;
  EXPECT_NE(RevocationsPayload(both).find("\"revoked\":[\"" + ids[0] + "\",\"" +
                                          ids[1] + "\"]"),
            std::string::npos)
      << RevocationsPayload(both);
}

TEST_P(RegistrydInputTest, AnswersNameTheKeyFileWithoutItsFolder) {
  const std::string all = Token("desk", "enroll,check,read");
  auto daemon = Start();
  const std::string code = Seal(Plain(kUuid1, kMac1), 1);
  Http enrolled =
      daemon->Request({"POST", "/v1/enroll", all, "application/json",
                       EnrollBody("web-01", code)});
  Http checked =
      daemon->Request({"POST", "/v1/check", all, "text/plain", code});
  Http machine = daemon->Request({"GET", "/v1/machines/web-01", all});
  Http history = daemon->Request({"GET", "/v1/machines/web-01/history", all});
  for (const auto& [answer, key_file] :
       {std::pair{&enrolled, enrolled.json()["results"][0]["key_file"]},
        std::pair{&checked, checked.json()["results"][0]["key_file"]},
        std::pair{&machine, machine.json()["key_file"]},
        std::pair{&history, history.json()["observations"][0]["key_file"]}}) {
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(key_file, "machine_id.key") << answer->body;
    EXPECT_EQ(answer->body.find(scratch_.path()), std::string::npos)
        << answer->body;
  }
  // The tool still shows the whole path.
  EXPECT_EQ(Json::parse(Registry({"show", "--json", "web-01"}).out)["key_file"],
            key_);
}

TARN_BOTH_STORES(RegistrydInputTest);

}  // namespace
}  // namespace tarn::testing
