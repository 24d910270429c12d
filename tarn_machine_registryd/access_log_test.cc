/*
 * Checks the access log's line format and its locking. One test compares whole lines built from a
 * fixed time and chosen fields; the other has several threads write through one AccessLog into a
 * pipe, then takes the bytes apart line by line.
 */
#include "tarn_machine_registryd/access_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tarn_machine_registryd/http_server.h"
#include "tarn_machine_registryd/http_test_client.h"
#include "utils/base/scoped.h"

namespace tarn::http {
namespace {

using client::ReadAll;

TEST(AccessLogLineTest, FieldsInOrderWithOutsideBytesEscaped) {
  // 2026-12-17T16:02:03Z
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::seconds(1797523323));
  struct Case {
    std::string method, route, token;
    int status;
    double seconds;
    std::string line;
  };
  // The third case escapes a space as \x20, a backslash as \x5c and a newline as \x0a. The fourth
  // has an empty route and token, each written as "-", so the line keeps its seven fields.
  const std::vector<Case> cases = {
      {"POST", "/v1/check", "fleet-bot", 200, 0.000812,
       "2026-12-17T16:02:03Z 5f0c9a1b2c3d4e5f POST /v1/check 200 0.000812 "
       "fleet-bot\n"},
      {"GET", "-", "-", 413, 1.5,
       "2026-12-17T16:02:03Z 5f0c9a1b2c3d4e5f GET - 413 1.500000 -\n"},
      {"G T", "/a b\\", "n\x1b[31m\n\xc3\xa9", 404, 0,
       "2026-12-17T16:02:03Z 5f0c9a1b2c3d4e5f G\\x20T /a\\x20b\\x5c 404 "
       "0.000000 n\\x1b[31m\\x0a\\xc3\\xa9\n"},
      {"GET", "", "", 200, 0,
       "2026-12-17T16:02:03Z 5f0c9a1b2c3d4e5f GET - 200 0.000000 -\n"},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    // No expected line contains this, so the comparison fails if the raw path gets in.
    request.path = "/raw path never logged";
    request.request_id = "5f0c9a1b2c3d4e5f";
    Response response;
    response.status = c.status;
    response.route = c.route;
    response.token_name = c.token;
    EXPECT_EQ(AccessLogLine(when, request, response, c.seconds), c.line);
  }
}

TEST(AccessLogTest, LinesFromManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  utils::ScopedFd read_end(fds[0]), write_end(fds[1]);
  AccessLog log(write_end.get());
  // Must be running before the writers: they send about 5.6 MB, far more than a pipe holds, and
  // would block for good.
  auto reader =
      std::async(std::launch::async, [&] { return ReadAll(read_end.get()); });
  Request request;
  request.method = "GET";
  request.request_id = "0123456789abcdef";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it.
    threads.emplace_back([&, t] {
      Response response;
      // Longer than a pipe writes at once, so only the lock keeps it whole.
      response.route = std::string(70000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) log.Write(request, response, 0.001);
    });
  }
  for (auto& thread : threads) thread.join();
  // Gives the reader its end of file; without it reader.get() would never return.
  write_end.reset();
  const std::string all = reader.get();
  size_t lines = 0;
  for (size_t at = 0; at < all.size(); ++lines) {
    const size_t end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(at, end - at);
    const size_t route = line.find(" GET ") + 5;
    const char c = line[route];
    // The run of one letter must be exactly 70000 long; another thread's bytes would end it early.
    EXPECT_EQ(line.find_first_not_of(c, route), route + 70000) << lines;
    at = end + 1;
  }
  // 4 threads with 20 lines each.
  EXPECT_EQ(lines, 80u);
}

}  // namespace
}  // namespace tarn::http
