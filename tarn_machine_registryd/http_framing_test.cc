/*
 * Runs CheckFraming over a table of request heads, some sound and some refused, and compares the
 * status of each answer. Each row gives a whole target, which the loop splits into path and query
 * before the call. A refusal must also carry the header that closes the connection. The message
 * texts are not compared, so a row tells only that its head was refused with that status.
 */
#include "tarn_machine_registryd/http_framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tarn::http {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(CheckFramingTest, RefusesHeadsReadTwoWays) {
  struct Case {
    std::string name;
    std::string method, version, target;
    Headers headers;
    int status;  // 0: let through
  };
  const Headers host = {{"host", "x"}};
  // Puts the one Host first and the row's own headers after it, so {"host", "y"} makes a second
  // Host. Without a Host an HTTP/1.1 row would get 400 for that alone, hiding what it means to
  // test.
  auto with = [&](Headers more) {
    Headers all = host;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The target with a NUL is built with its length, 4, because a string made from the bare literal
  // would end at "/a".
  const std::vector<Case> cases = {
      {"plain GET", "GET", "HTTP/1.1", "/healthz", host, 0},
      {"HTTP/1.0 without Host", "GET", "HTTP/1.0", "/healthz", {}, 0},
      {"HTTP/1.1 without Host", "GET", "HTTP/1.1", "/healthz", {}, 400},
      {"two Hosts", "GET", "HTTP/1.1", "/", with({{"host", "y"}}), 400},
      {"control byte in the method", "G\x01T", "HTTP/1.1", "/", host, 400},
      {"space in the method", "GE T", "HTTP/1.1", "/", host, 400},
      {"bare CR in the target", "GET", "HTTP/1.1", "/heal\rthz", host, 400},
      {"NUL in the target", "GET", "HTTP/1.1", std::string("/a\0b", 4), host,
       400},
      {"space before a colon", "GET", "HTTP/1.1", "/", with({{"x-a ", "b"}}),
       400},
      {"one Content-Length", "POST", "HTTP/1.1", "/",
       with({{"content-length", "2"}}), 0},
      {"the same Content-Length twice", "POST", "HTTP/1.1", "/",
       with({{"content-length", "2"}, {"content-length", "2"}}), 0},
      {"two Content-Lengths", "POST", "HTTP/1.1", "/",
       with({{"content-length", "2"}, {"content-length", "30"}}), 400},
      {"a Content-Length list", "POST", "HTTP/1.1", "/",
       with({{"content-length", "2, 30"}}), 400},
      {"a signed Content-Length", "POST", "HTTP/1.1", "/",
       with({{"content-length", "+2"}}), 400},
      {"chunked", "POST", "HTTP/1.1", "/",
       with({{"transfer-encoding", "chunked"}}), 0},
      {"Chunked in capitals", "POST", "HTTP/1.1", "/",
       with({{"transfer-encoding", "CHUNKED"}}), 0},
      {"Content-Length and chunked", "POST", "HTTP/1.1", "/",
       with({{"content-length", "5"}, {"transfer-encoding", "chunked"}}), 400},
      {"chunked before HTTP/1.1",
       "POST",
       "HTTP/1.0",
       "/",
       {{"transfer-encoding", "chunked"}},
       400},
      {"an unknown coding", "POST", "HTTP/1.1", "/",
       with({{"transfer-encoding", "gzip"}}), 501},
      {"a coding before chunked", "POST", "HTTP/1.1", "/",
       with({{"transfer-encoding", "gzip, chunked"}}), 501},
      {"chunked twice", "POST", "HTTP/1.1", "/",
       with({{"transfer-encoding", "chunked"},
             {"transfer-encoding", "chunked"}}),
       501},
      {"one Authorization", "GET", "HTTP/1.1", "/",
       with({{"authorization", "Bearer a"}}), 0},
      {"two Authorizations", "GET", "HTTP/1.1", "/",
       with({{"authorization", "Bearer a"}, {"authorization", "Bearer b"}}),
       400},
  };
  for (const Case& c : cases) {
    // Without a '?' find gives npos, and min brings it down to the size: "/healthz" has mark 8, so
    // the path is all of it. "/a?b" would have mark 2, path "/a" and query "b".
    const size_t mark = std::min(c.target.find('?'), c.target.size());
    const auto refused = CheckFraming(
        c.method, c.version, c.target.substr(0, mark),
        c.target.substr(std::min(mark + 1, c.target.size())), c.headers);
    // No answer counts as 0, the table's mark for a head let through.
    EXPECT_EQ(refused ? refused->status : 0, c.status) << c.name;
    if (!refused) continue;
    const std::pair<std::string, std::string> close = {"Connection", "close"};
    // The pair must match exactly, capitals included.
    EXPECT_NE(
        std::find(refused->headers.begin(), refused->headers.end(), close),
        refused->headers.end())
        << c.name;
  }
}

}  // namespace
}  // namespace tarn::http
