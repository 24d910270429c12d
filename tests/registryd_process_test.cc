// tarn_machine_registryd as its clients see it: the real daemon on
// loopback, in a network namespace this binary makes for itself, over
// either store (a PostgreSQL server of the test's own), with curl and
// Python's http.client as clients.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/registryd_fixture.h"
#include "tests/util/child_process.h"
#include "tests/util/pg_server.h"
#include "tests/util/test_util.h"
#include "utils/base/strings.h"

namespace tarn::testing {
namespace {

// One code as JSON, then lines as the tool reads them (one refused), then
// each entry under its own policy.
void EnrollsEachWay(const Daemon& daemon, const std::string& all,
                    const std::string& code1, const std::string& code2) {
  Http one = daemon.Request({"POST", "/v1/enroll", all, "application/json",
                             EnrollBody("web-01", code1)});
  ASSERT_EQ(one.status, 200) << one.body << daemon.log();
  EXPECT_EQ(one.json()["results"][0]["verdict"], "new");
  EXPECT_EQ(one.json()["results"][0]["recorded"], true);
  EXPECT_EQ(one.json()["results"][0]["product_id"], kUuid1);
  Http lines = daemon.Request(
      {"POST", "/v1/enroll", all, "text/plain",
       "web-02 " + code2 + "\nweb-03\n# note\n" + "web-01 " + code1 + "\n"});
  ASSERT_EQ(lines.status, 200) << lines.body;
  const Json results = lines.json()["results"];
  ASSERT_EQ(results.size(), 3u) << lines.body;
  EXPECT_EQ(results[0]["verdict"], "new");
  EXPECT_EQ(results[0]["source"], "line");
  EXPECT_EQ(results[1]["verdict"], "refused");
  EXPECT_EQ(results[1]["index"], 2);
  EXPECT_EQ(results[2]["verdict"], "seen");
  // Each entry under its own policy: a swapped machine moves the label only
  // where the entry says "replace".
  const std::string code3 = Seal(Plain(kUuid3, kMac3), 3);
  Http swapped = daemon.Request(
      {"POST", "/v1/enroll", all, "application/json",
       Json{{"entries",
             {{{"label", "web-02"}, {"code", code3}},
              {{"label", "web-02"}, {"code", code3}, {"replace", true}}}}}
           .dump()});
  ASSERT_EQ(swapped.status, 200) << swapped.body;
  EXPECT_EQ(swapped.json()["results"][0]["verdict"], "label-taken");
  EXPECT_EQ(swapped.json()["results"][0]["recorded"], false);
  EXPECT_EQ(swapped.json()["results"][1]["verdict"], "label-taken");
  EXPECT_EQ(swapped.json()["results"][1]["recorded"], true);
}

// What the tool itself says of the same code, field for field, and of the
// machines enrolled above.
void ReadsAsTheToolDoes(
    const Daemon& daemon, const std::string& all, const std::string& code2,
    const std::function<Ran(std::vector<std::string>)>& registry) {
  Http check = daemon.Request({"POST", "/v1/check", all, "application/json",
                               Json{{"codes", {code2, "garbage"}}}.dump()});
  ASSERT_EQ(check.status, 200);
  Ran tool = registry({"check", "--json", code2});
  Json expected = Json::parse(tool.out);
  Json got = check.json()["results"][0];
  got.erase("source");
  got.erase("index");
  expected.erase("source");
  expected.erase("index");
  // The daemon names the key file without its folder; the tool in full.
  const std::string key_path = expected["key_file"];
  EXPECT_EQ(key_path.substr(0, 1), "/");
  expected["key_file"] = key_path.substr(key_path.rfind('/') + 1);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(check.json()["results"][1]["verdict"], "unopened");

  Http machine = daemon.Request({"GET", "/v1/machines/web-01", all});
  ASSERT_EQ(machine.status, 200) << machine.body;
  EXPECT_EQ(machine.json()["observations"], 2);
  Json shown = Json::parse(registry({"show", "--json", "web-01"}).out);
  shown["key_file"] = expected["key_file"];
  EXPECT_EQ(machine.json(), shown);
  Http history = daemon.Request({"GET", "/v1/machines/web-01/history", all});
  EXPECT_EQ(history.json()["observations"].size(), 2u);
  EXPECT_EQ(daemon.Request({"GET", "/v1/machines/nobody", all}).status, 404);
  Http duplicates = daemon.Request({"GET", "/v1/duplicates", all});
  EXPECT_EQ(duplicates.status, 200);
  EXPECT_EQ(duplicates.json()["groups"].size(), 0u);
}

// Licences: issued, fetched byte for byte, revoked, listed.
void LicencesAsTheToolDoes(
    const Daemon& daemon, const std::string& all,
    const std::function<Ran(std::vector<std::string>)>& registry) {
  const Call issue{
      "POST",
      "/v1/licences",
      all,
      "application/json",
      R"({"label":"web-01","product":"Atlas","days":30,"features":{"seats":"5"}})",
      {"Idempotency-Key: licence-1"}};
  Http issued = daemon.Request(issue);
  ASSERT_EQ(issued.status, 201) << issued.body;
  const std::string id = issued.json()["licence_id"];
  EXPECT_EQ(issued.Header("location"), "/v1/licences/" + id);
  // A retry gets the same licence, not a second one, with its headers.
  Http retried = daemon.Request(issue);
  EXPECT_EQ(retried.status, 201);
  EXPECT_EQ(retried.body, issued.body);
  EXPECT_EQ(retried.Header("location"), "/v1/licences/" + id);
  Http file = daemon.Request({"GET", "/v1/licences/" + id, all});
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, registry({"licence", "show", id}).out);
  EXPECT_EQ(file.body, issued.json()["file"]);
  Http revocations = daemon.Request({"GET", "/v1/revocations"});
  EXPECT_EQ(revocations.status, 200);
  EXPECT_NE(RevocationsPayload(revocations.body).find("\"revoked\":[]"),
            std::string::npos)
      << revocations.body;
  Http revoked =
      daemon.Request({"POST", "/v1/licences/" + id + "/revoke", all});
  EXPECT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.json()["already_revoked"], false);
  EXPECT_NE(RevocationsPayload(daemon.Request({"GET", "/v1/revocations"}).body)
                .find("\"revoked\":[\"" + id + "\"]"),
            std::string::npos);
  EXPECT_EQ(daemon.Request({"POST", "/v1/licences/" + id + "/revoke", all})
                .json()["already_revoked"],
            true);
  EXPECT_EQ(
      daemon
          .Request({"POST", "/v1/licences", all, "application/json",
                    R"({"label":"nobody","product":"Atlas","perpetual":true})"})
          .status,
      404);
}

TEST_P(RegistrydTest, EveryRouteAnswersAsTheToolDoes) {
  const std::string all = Token("desk", "enroll,check,read,licence");
  auto daemon = Start({"--signing-key", SigningKey()});
  const std::string code1 = Seal(Plain(kUuid1, kMac1), 1);
  const std::string code2 = Seal(Plain(kUuid2, kMac2), 2);
  const auto registry = [this](std::vector<std::string> args) {
    return Registry(std::move(args));
  };
  ASSERT_NO_FATAL_FAILURE(EnrollsEachWay(*daemon, all, code1, code2));
  ASSERT_NO_FATAL_FAILURE(ReadsAsTheToolDoes(*daemon, all, code2, registry));
  ASSERT_NO_FATAL_FAILURE(LicencesAsTheToolDoes(*daemon, all, registry));

  EXPECT_EQ(daemon->Request({"GET", "/healthz"}).status, 200);
  Http metrics = daemon->Request({"GET", "/metrics", all});
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(
      metrics.body.find(
          "tarn_http_requests_total{route=\"/v1/enroll\",status=\"200\"} 3"),
      std::string::npos)
      << metrics.body;
  // Nothing secret in what the daemon said.
  EXPECT_EQ(daemon->log().find(all), std::string::npos);
  EXPECT_EQ(metrics.body.find(all), std::string::npos);
  // SIGHUP stops nothing.
  daemon->Signal(SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(daemon->Request({"GET", "/healthz"}).status, 200);
  EXPECT_EQ(daemon->Term(), 0);
}

// A refusal with `status` and, unless null, the error `code`: a JSON error
// with its message, nothing of the request repeated raw, and the headers a
// 401 or a 405 owes.
void ExpectRefusal(const Http& http, int status, const char* code) {
  EXPECT_EQ(http.status, status) << http.body;
  const Json json = http.json();
  ASSERT_TRUE(json.is_object()) << http.body;
  if (code) {
    EXPECT_EQ(json["error"]["code"], code) << http.body;
  }
  EXPECT_TRUE(json["error"]["message"].is_string());
  // What came from the request is escaped where it is repeated.
  EXPECT_EQ(http.body.find('<'), std::string::npos) << http.body;
  EXPECT_EQ(http.body.find('\x1b'), std::string::npos) << http.body;
  if (status == 401) {
    EXPECT_EQ(http.Header("www-authenticate"), "Bearer");
  }
  if (status == 405) {
    EXPECT_EQ(http.Header("allow"), "POST");
  }
}

TEST_P(RegistrydTest, EachRefusalHasItsStatusAndEchoesNothing) {
  const std::string all = Token("desk", "enroll,check,read,licence");
  const std::string reader = Token("reader", "read");
  const std::string gone = Token("gone", "check");
  ASSERT_EQ(Registry({"token", "revoke", "gone"}).status, 0);
  auto daemon = Start();
  const std::string code = Seal(Plain(kUuid1, kMac1), 1);
  struct Case {
    const char* what;
    Call call;
    int status;
    const char* code;
  } cases[] = {
      {"no token",
       {"POST", "/v1/check", "", "text/plain", code},
       401,
       "unauthorized"},
      {"unknown token",
       {"POST", "/v1/check", "tarn_" + std::string(64, '0'), "text/plain",
        code},
       401,
       "unauthorized"},
      {"revoked token",
       {"POST", "/v1/check", gone, "text/plain", code},
       401,
       "unauthorized"},
      {"scope",
       {"POST", "/v1/check", reader, "text/plain", code},
       403,
       "forbidden"},
      {"no route", {"GET", "/v1/nothing", all}, 404, "not_found"},
      {"method", {"DELETE", "/v1/check", all}, 405, "method_not_allowed"},
      {"media type",
       {"POST", "/v1/check", all, "application/xml", "<a/>"},
       415,
       "unsupported_media_type"},
      {"malformed",
       {"POST", "/v1/check", all, "application/json", "{\"codes\":"},
       400,
       "malformed"},
      {"nested",
       {"POST", "/v1/check", all, "application/json",
        std::string(5000, '[') + std::string(5000, ']')},
       400,
       "malformed"},
      {"label",
       {"POST", "/v1/enroll", all, "application/json",
        EnrollBody("\x1b[31m", code)},
       422,
       "bad_label"},
      {"too large",
       {"POST", "/v1/check", all, "text/plain",
        std::string((1 << 20) + 1, 'A')},
       413,
       nullptr},
      {"too many",
       {"POST", "/v1/check", all, "text/plain",
        [] {
          std::string lines;
          for (int i = 0; i < 1001; ++i) lines += "c\n";
          return lines;
        }()},
       413,
       "too_many_codes"},
      {"no signing key", {"GET", "/v1/revocations"}, 404, "no_signing_key"},
      {"bad licence id", {"GET", "/v1/licences/XYZ", all}, 400, "malformed"},
      {"two idempotency keys",
       {"POST",
        "/v1/enroll",
        all,
        "application/json",
        EnrollBody("web-09", code),
        {"Idempotency-Key: a", "Idempotency-Key: b"}},
       400,
       "malformed"},
      {"hostile path",
       {"GET", "/v1/machines/%3Cscript%3E%1b%22", all},
       404,
       "not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(
        ExpectRefusal(daemon->Request(c.call), c.status, c.code));
  }
  // The store was left as it was: nothing enrolled by any of them.
  EXPECT_EQ(Registry({"list"}).out, "");
}

TEST_P(RegistrydTest, RetriesWithTheSameKeyGetTheFirstAnswer) {
  const std::string bot = Token("bot", "enroll");
  const std::string other = Token("other", "enroll");
  auto daemon = Start();
  const std::string body = EnrollBody("web-01", Seal(Plain(kUuid1, kMac1), 1));
  const Call call{"POST", "/v1/enroll",
                  bot,    "application/json",
                  body,   {"Idempotency-Key: batch-7"}};
  Http first = daemon->Request(call);
  ASSERT_EQ(first.status, 200) << first.body;
  Http again = daemon->Request(call);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.Header("idempotent-replayed"), "true");
  // Recorded once: a second enrolment would have added an observation.
  EXPECT_EQ(
      Json::parse(Registry({"show", "--json", "web-01"}).out)["observations"],
      1);
  // Another body under the key is refused; another token has keys of its own.
  Call changed = call;
  changed.body = EnrollBody("web-02", Seal(Plain(kUuid2, kMac2), 2));
  Http reused = daemon->Request(changed);
  EXPECT_EQ(reused.status, 422) << reused.body;
  EXPECT_EQ(reused.json()["error"]["code"], "idempotency_key_reused");
  changed.token = other;
  EXPECT_EQ(daemon->Request(changed).json()["results"][0]["verdict"], "new");
  // Without a key, a retry is a second request.
  Call plain = call;
  plain.headers.clear();
  EXPECT_EQ(daemon->Request(plain).json()["results"][0]["verdict"], "seen");
}

TEST_P(RegistrydTest, EveryWriteIsInTheAuditLog) {
  const std::string bot = Token("fleet-bot", "enroll,licence");
  // As behind nginx on the same machine.
  auto daemon =
      Start({"--signing-key", SigningKey(), "--trusted-proxy", "127.0.0.1"});
  Http enrolled =
      daemon->Request({"POST",
                       "/v1/enroll",
                       bot,
                       "application/json",
                       EnrollBody("web-01", Seal(Plain(kUuid1, kMac1), 1)),
                       {"X-Forwarded-For: 10.1.1.1, 203.0.113.9"}});
  ASSERT_EQ(enrolled.status, 200);
  Http issued = daemon->Request(
      {"POST", "/v1/licences", bot, "application/json",
       R"({"label":"web-01","product":"Atlas","perpetual":true})"});
  ASSERT_EQ(issued.status, 201) << issued.body;
  ASSERT_EQ(Registry({"forget", "web-01", "--revoke-licences"}).status, 0);

  Ran audit = Registry({"audit", "--json"});
  ASSERT_EQ(audit.status, 0) << audit.err;
  const std::vector<Json> rows = JsonLines(audit.out);
  ASSERT_EQ(rows.size(), 5u) << audit.out;
  EXPECT_EQ(rows[0]["action"], "token-add");
  EXPECT_EQ(rows[0]["token"], "-");
  EXPECT_EQ(rows[1]["action"], "enroll");
  EXPECT_EQ(rows[1]["subject"], "web-01");
  EXPECT_EQ(rows[1]["detail"], "new");
  EXPECT_EQ(rows[1]["token"], "fleet-bot");
  EXPECT_EQ(rows[1]["remote"], "203.0.113.9");
  EXPECT_EQ(rows[1]["request_id"], enrolled.Header("x-request-id"));
  EXPECT_EQ(rows[2]["action"], "licence-issue");
  EXPECT_EQ(rows[2]["request_id"], issued.Header("x-request-id"));
  EXPECT_EQ(rows[2]["remote"], "127.0.0.1");
  EXPECT_EQ(rows[3]["action"], "licence-revoke");
  EXPECT_EQ(rows[3]["remote"], "local");
  EXPECT_EQ(rows[4]["action"], "forget");
  EXPECT_EQ(Registry({"audit", "--since", "2999-01-01"}).out, "");
  // The access log names the token, never shows it.
  EXPECT_NE(daemon->log().find(" POST /v1/enroll 200 "), std::string::npos)
      << daemon->log();
  EXPECT_NE(daemon->log().find(" fleet-bot"), std::string::npos);
  EXPECT_EQ(daemon->log().find(bot), std::string::npos);
}

// Where the test's Python clients are.
std::vector<std::string> Client(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", std::string(TARN_TESTS_DIR) +
                                                     "/registryd_clients.py"});
  return args;
}

TEST_P(RegistrydTest, SigtermFinishesTheBatchUnderWay) {
  const std::string bot = Token("bot", "enroll");
  auto daemon = Start();
  std::string lines;
  for (unsigned i = 0; i < 1000; ++i) {
    lines += FleetLabel(i) + " " + Seal(FleetPlain(i), i) + "\n";
  }
  const std::string body = scratch_.Write("batch", lines);
  // Half the batch is in when the signal comes; the rest a second later.
  ScratchDir io;
  const pid_t client = StartChild(
      Client({"halfway", std::to_string(daemon->port()), bot, body, "1"}),
      ChildEnvironment({}), "/dev/null", io.path() + "/out",
      io.path() + "/err");
  ASSERT_TRUE(FileComesToHold(io.path() + "/err", "sent", 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon->Term(), 0);
  EXPECT_GT(std::chrono::steady_clock::now() - stopped_at,
            std::chrono::milliseconds(300));
  EXPECT_EQ(WaitChild(client).status, 0) << ReadFile(io.path() + "/err");
  const Json answered = Json::parse(ReadFile(io.path() + "/out"));
  EXPECT_EQ(answered["status"], 200) << answered;
  EXPECT_EQ(answered["results"], 1000) << answered;
  Ran list = Registry({"list", "--json"});
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1000);
}

TEST_P(RegistrydTest, SigkillMidRequestLeavesAllOrNothing) {
  const std::string bot = Token("bot", "enroll");
  for (int delay_ms : {5, 60, 200}) {
    SCOPED_TRACE(delay_ms);
    auto daemon = Start();
    std::string lines;
    for (unsigned i = 0; i < 1000; ++i) {
      lines += FleetLabel(i) + "-" + std::to_string(delay_ms) + " " +
               Seal(FleetPlain(i + 1000u * delay_ms), i) + "\n";
    }
    auto batch = std::async(std::launch::async, [&] {
      return daemon->Request({"POST", "/v1/enroll", bot, "text/plain", lines});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    daemon->Kill();
    batch.get();
    Ran list = Registry({"list"});
    const std::string suffix = "-" + std::to_string(delay_ms) + "\"";
    size_t count = 0;
    for (size_t at = list.out.find(suffix); at != std::string::npos;
         at = list.out.find(suffix, at + 1)) {
      ++count;
    }
    EXPECT_TRUE(count == 0 || count == 1000) << count;
    Ran audit = Registry({"audit"});
    size_t audited = 0;
    for (size_t at = audit.out.find(suffix); at != std::string::npos;
         at = audit.out.find(suffix, at + 1)) {
      ++audited;
    }
    EXPECT_EQ(audited, count);
  }
}

TEST_P(RegistrydTest, HostileClientsDoNotStopTheService) {
  const std::string all = Token("desk", "enroll,check,read");
  // The thousand idle connections below come from one address.
  auto daemon =
      Start({"--request-timeout", "3", "--max-connections-per-client", "2000"});
  const std::string port = std::to_string(daemon->port());
  auto client = [&](std::vector<std::string> args) {
    return PythonClient("registryd_clients.py", std::move(args));
  };
  // A thousand connections saying nothing: another client is still served.
  Json idle = client({"idle", port, "1000", all});
  EXPECT_EQ(idle["health"], 200) << idle;
  EXPECT_EQ(idle["duplicates"], 200) << idle;
  EXPECT_LT(idle["seconds"].get<double>(), 5.0) << idle;
  // A body a byte every half second is cut at the deadline.
  Json slow = client({"slow", port, all, "0.5"});
  EXPECT_EQ(slow["status"], 408) << slow;
  EXPECT_LT(slow["seconds"].get<double>(), 10.0) << slow;
  // A chunked body that never ends is refused past the limit.
  Json endless = client({"endless", port, all});
  EXPECT_EQ(endless["status"], 413) << endless;
  EXPECT_LT(endless["sent"].get<double>(), 8 << 20) << endless;
  // Headers over the limit.
  Json headers = client({"headers", port});
  EXPECT_GE(headers["status"].get<int>(), 400) << headers;
  EXPECT_EQ(headers["after"], 200) << headers;
  // Guessed tokens: after a few, the guesser waits.
  Json guess = client({"guess", port, "300"});
  // A burst of 10, then 5 a second, whatever the time the guesses took.
  const double guessed_for = guess["seconds"].get<double>();
  EXPECT_LE(guess["statuses"]["401"].get<int>(), 10 + 5 * guessed_for + 1)
      << guess;
  EXPECT_GE(guess["statuses"]["429"].get<int>(), 300 - (11 + 5 * guessed_for))
      << guess;
  EXPECT_FALSE(guess["retry_after"].is_null()) << guess;
  // A known token is not held back by another's guesses.
  EXPECT_EQ(daemon->Request({"GET", "/v1/duplicates", all}).status, 200);
}

// Checks that arrive together on one worker thread (read together where
// the store is PostgreSQL) each get the answer they get alone.
TEST_P(RegistrydTest, ChecksArrivingTogetherEachGetTheirOwnAnswer) {
  const std::string all = Token("desk", "enroll,check");
  auto daemon = Start({"--threads", "1"});
  const std::string known1 = Seal(Plain(kUuid1, kMac1), 1);
  const std::string known2 = Seal(Plain(kUuid2, kMac2), 2);
  ASSERT_EQ(daemon
                ->Request({"POST", "/v1/enroll", all, "text/plain",
                           "web-01 " + known1 + "\nweb-02 " + known2 + "\n"})
                .status,
            200);
  const std::string unknown = Seal(Plain(kUuid3, kMac3), 3);
  const std::string moved = Seal(Plain(kUuid1, kMac2), 4);
  const std::vector<std::pair<std::string, std::string>> asks = {
      {"application/json", Json{{"code", known1}}.dump()},
      {"application/json", Json{{"code", unknown}}.dump()},
      {"application/json", Json{{"codes", {known2, "garbage", moved}}}.dump()},
      {"text/plain", known2 + "\n" + known1 + "\n"},
      {"application/json", "{\"codes\":"},  // malformed: 400
      {"application/json", Json{{"code", moved}}.dump()},
      {"text/plain", "garbage\n"},
      {"application/json", Json{{"codes", {unknown, known1}}}.dump()},
  };
  std::vector<Http> alone;
  for (const auto& [type, body] : asks) {
    alone.push_back(daemon->Request({"POST", "/v1/check", all, type, body}));
  }
  const std::string path = scratch_.Write("asks.json", Json(asks).dump());
  for (int round = 0; round < 3; ++round) {
    Ran ran = RunProgram(
        Client({"together", std::to_string(daemon->port()), all, path}), "",
        ChildEnvironment({}));
    ASSERT_EQ(ran.status, 0) << ran.err;
    const Json together = Json::parse(ran.out);
    ASSERT_EQ(together.size(), asks.size());
    for (size_t i = 0; i < asks.size(); ++i) {
      EXPECT_EQ(together[i]["status"], alone[i].status) << i;
      EXPECT_EQ(Json::parse(together[i]["body"].get<std::string>()),
                alone[i].json())
          << i;
    }
  }
  EXPECT_EQ(alone[4].status, 400);
  EXPECT_NE(alone[0].json()["results"][0]["verdict"],
            alone[1].json()["results"][0]["verdict"]);
}

// Tokens the store knows cost their address nothing, however many are new
// to the daemon: a fleet behind one address, each host with its own.
TEST_P(RegistrydTest, NewTokensFromOneAddressAreNotTakenForGuesses) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 40; ++i) {
    tokens.push_back(Token("host-" + std::to_string(i), "check"));
  }
  auto daemon = Start({});
  for (size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(
        daemon->Request({"POST", "/v1/check", tokens[i], "text/plain", "x\n"})
            .status,
        200)
        << i;
  }
}

TEST_P(RegistrydTest, RateLimitedPerTokenWithItsHeaders) {
  const std::string bot = Token("bot", "check");
  auto daemon = Start({"--rate-limit", "2"});
  const Call call{"POST", "/v1/check", bot, "text/plain", "x\n"};
  Http first = daemon->Request(call);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("x-ratelimit-limit"), "4");
  EXPECT_EQ(first.Header("x-ratelimit-remaining"), "3");
  // Past the burst, answers come no faster than the rate, however slow
  // the machine: count them against the time taken.
  const auto began = std::chrono::steady_clock::now();
  int allowed = 1;
  Http refused;
  for (int i = 0; i < 50 && refused.status == 0; ++i) {
    Http http = daemon->Request(call);
    if (http.status == 429) {
      refused = http;
    } else {
      EXPECT_EQ(http.status, 200);
      ++allowed;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
          .count();
  ASSERT_EQ(refused.status, 429);
  EXPECT_LE(allowed, 4 + 2 * seconds + 1);
  EXPECT_FALSE(refused.Header("retry-after").empty());
  EXPECT_EQ(refused.Header("x-ratelimit-remaining"), "0");
  Http metrics = daemon->Request({"GET", "/metrics", Token("ops", "read")});
  EXPECT_NE(metrics.body.find("tarn_rate_limited_total"), std::string::npos);
}

TEST_P(RegistrydTest, ServesHttpsWithItsCertificate) {
  const std::string dir = scratch_.path();
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    Ran ran = RunProgram(args, "", ChildEnvironment({}));
    ASSERT_EQ(ran.status, 0) << ran.err;
  };
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=test CA",
           "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "1"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", dir + "/tls.key",
           "-out", dir + "/tls.csr"});
  scratch_.Write("ext", "subjectAltName=IP:127.0.0.1\n");
  openssl({"x509", "-req", "-in", dir + "/tls.csr", "-CA", dir + "/ca.pem",
           "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out",
           dir + "/tls.pem", "-days", "1", "-extfile", dir + "/ext"});
  const std::string bot = Token("bot", "check");
  auto daemon =
      Start({"--tls-cert", dir + "/tls.pem", "--tls-key", dir + "/tls.key"});
  Call call{"POST", "/v1/check", bot, "text/plain", "x\n"};
  call.cacert = dir + "/ca.pem";
  Http https = daemon->Request(call);
  EXPECT_EQ(https.status, 200) << https.body << daemon->log();
  // Without the CA, curl refuses the server; plain HTTP gets no answer.
  call.cacert = "/etc/ssl/certs/ca-certificates.crt";
  EXPECT_EQ(daemon->Request(call).status, 0);
  call.cacert.clear();
  EXPECT_EQ(daemon->Request(call).status, 0);

  // A certificate file that is not there is named, with why.
  Ran missing = RunProgram({TARN_REGISTRYD_PATH, "--db", db_, "--key-file",
                            key_, "--listen", "127.0.0.1:0", "--tls-cert",
                            dir + "/gone.pem", "--tls-key", dir + "/tls.key"},
                           "", ChildEnvironment({}));
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "tarn_machine_registryd: certificate file \"" + dir +
                             "/gone.pem\": No such file or directory\n");
}

TEST_P(RegistrydTest, TokensAreShownOnceAndRefusedWhereWrong) {
  const std::string token = Token("fleet-bot", "check,enroll");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* said;
  } cases[] = {
      {{"token", "add", "fleet-bot", "--scope", "check"}, 1, "exists already"},
      {{"token", "add", "a b", "--scope", "check"}, 2, "token name"},
      {{"token", "add", "x", "--scope", "check,admin"}, 2, "\"admin\""},
      {{"token", "add", "x"}, 2, "needs --scope"},
      {{"token", "list", "--scope", "check"}, 2, "--scope"},
      {{"token", "revoke", "nobody"}, 1, "no token is named"},
      {{"token", "drop", "x"}, 2, "add, list or revoke"},
      {{"list", "--since", "2026-01-01"}, 2, "--since is an option of audit"},
      {{"audit", "--since", "yesterday"}, 2, "--since takes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Ran ran = Registry(c.args);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_NE(ran.err.find(c.said), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "");
  }
  Ran list = Registry({"token", "list", "--json"});
  const Json row = Json::parse(list.out);
  EXPECT_EQ(row["name"], "fleet-bot");
  EXPECT_EQ(row["scopes"], Json::array({"enroll", "check"}));
  EXPECT_TRUE(row["revoked_at"].is_null());
  // Neither the list nor the store holds the token.
  EXPECT_EQ(list.out.find(token), std::string::npos);
  if (GetParam() == Kind::kSqlite) {
    EXPECT_EQ(ReadFile(db_).find(token.substr(5)), std::string::npos);
  }
  // Revoked twice: done once, the second time said and not an error.
  EXPECT_EQ(Registry({"token", "revoke", "fleet-bot"}).status, 0);
  Ran again = Registry({"token", "revoke", "fleet-bot"});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.err.find("revoked already"), std::string::npos);
}

TARN_BOTH_STORES(RegistrydTest);

// Several daemons on one PostgreSQL database.
class RegistrydPgTest : public ::testing::Test {
 protected:
  RegistrydPgTest()
      : key_(scratch_.Write("machine_id.key", kTestKey)),
        db_(FreshPgDatabase()) {}
  Ran Registry(std::vector<std::string> args) {
    args.insert(args.begin(), {TARN_REGISTRY_PATH, "--db", db_});
    return RunProgram(args, "", Environment({}, key_));
  }
  ScratchDir scratch_;
  const std::string key_;
  const std::string db_;
};

TEST_F(RegistrydPgTest, TwoDaemonsKeepOneMachineUnderOneLabel) {
  Ran made = Registry({"token", "add", "bot", "--scope", "enroll"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string bot(utils::Trim(made.out));
  const std::vector<std::string> args = {"--db", db_,        "--key-file",
                                         key_,   "--listen", "127.0.0.1:0"};
  Daemon a(args, key_), b(args, key_);
  ASSERT_NE(a.port(), 0) << a.log();
  ASSERT_NE(b.port(), 0) << b.log();
  for (unsigned round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string code = Seal(FleetPlain(round), round);
    auto one = std::async(std::launch::async, [&] {
      return a.Request({"POST", "/v1/enroll", bot, "application/json",
                        EnrollBody("a-" + std::to_string(round), code)});
    });
    auto two = std::async(std::launch::async, [&] {
      return b.Request({"POST", "/v1/enroll", bot, "application/json",
                        EnrollBody("b-" + std::to_string(round), code)});
    });
    std::multiset<std::string> verdicts = {
        one.get().json()["results"][0]["verdict"],
        two.get().json()["results"][0]["verdict"]};
    EXPECT_EQ(verdicts, (std::multiset<std::string>{"conflict", "new"}));
  }
}

TEST_F(RegistrydPgTest, ServerRestartedUnderLoadIs503ThenRecovered) {
  Ran made = Registry({"token", "add", "bot", "--scope", "check"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string bot(utils::Trim(made.out));
  Daemon daemon({"--db", db_, "--key-file", key_, "--listen", "127.0.0.1:0"},
                key_);
  ASSERT_NE(daemon.port(), 0) << daemon.log();
  const Call call{"POST", "/v1/check", bot, "text/plain", "x\n"};
  ASSERT_EQ(daemon.Request(call).status, 200);
  // Clients keep asking throughout; each answer is 200 or 503, never
  // another failure or none.
  std::atomic<bool> stop{false};
  std::vector<std::future<std::map<int, int>>> load;
  for (int i = 0; i < 3; ++i) {
    load.push_back(std::async(std::launch::async, [&] {
      std::map<int, int> seen;
      while (!stop) ++seen[daemon.Request(call).status];
      return seen;
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Server().Kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Http down = daemon.Request(call);
  EXPECT_EQ(down.status, 503) << down.body << daemon.log();
  EXPECT_EQ(down.Header("retry-after"), "1");
  EXPECT_EQ(daemon.Request({"GET", "/healthz"}).status, 503);
  ASSERT_TRUE(Server().Restart());
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = daemon.Request(call).status;
    if (status != 200) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(status, 200) << daemon.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& f : load) {
    const std::map<int, int> seen = f.get();
    for (const auto& [code, count] : seen) {
      EXPECT_TRUE(code == 200 || code == 503) << code << " x" << count;
    }
    EXPECT_GT(seen.count(200) ? seen.at(200) : 0, 0);
  }
  EXPECT_EQ(daemon.Request({"GET", "/healthz"}).status, 200);
}

}  // namespace
}  // namespace tarn::testing
