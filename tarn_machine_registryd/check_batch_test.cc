// The checks a loop keeps: each answered once by Flush, with its own
// results or the store's failure, and the frame it was kept with.

#include "tarn_machine_registryd/check_batch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tarn_registry/open_store.h"
#include "tests/util/test_util.h"

namespace tarn::registryd {
namespace {

CheckBatch::Kept Check(std::map<std::string, http::Response>& answers,
                       const std::string& token, const std::string& line) {
  registry::CodeReport report;
  // A report already marked unopened needs no key and is never looked up, yet still shows up in
  // the results by its refused line.
  report.unopened = "not a code";
  report.refused_line = line;
  http::Response frame;
  frame.route = "/v1/check";
  frame.token_name = token;
  // The token doubles as header value and as key of `answers`, so an answer given to the wrong
  // request shows in each field.
  frame.headers.emplace_back("X-RateLimit-Remaining", token);
  return {[&answers, token](http::Response response) {
            EXPECT_EQ(answers.count(token), 0u) << "answered twice";
            answers[token] = std::move(response);
          },
          "0123456789abcdef",
          {report},
          frame};
}

TEST(CheckBatchTest, EachKeptCheckGetsItsOwnAnswerOnceFlushed) {
  // Both ways out of Flush are run: results with 200, and the store's failure with 503. Flush asks
  // for the store even though no code here opened, so the failure reaches both checks.
  for (const bool opens : {true, false}) {
    SCOPED_TRACE(opens ? "the store opens" : "the store cannot be opened");
    testing::ScratchDir scratch;
    const std::string db = scratch.path() + "/machines.db";
    Worker worker(
        [&]() -> StoreFactory::result_type {
          if (!opens) {
            // A lost connection is the kind of error expected to come back as 503.
            return std::unexpected(utils::ErrorValue{
                "no server", utils::ErrorKind::kConnectionLost});
          }
          return registry::OpenAnyStore(db, registry::OpenMode::kWrite);
        },
        KeyRing(), nullptr);
    std::map<std::string, http::Response> answers;
    CheckBatch batch;
    batch.Keep(Check(answers, "a", "line of a"), worker, registry::Match::kAny);
    batch.Keep(Check(answers, "b", "line of b"), worker, registry::Match::kAny);
    EXPECT_TRUE(answers.empty());
    batch.Flush(worker, registry::Match::kAny);
    // The second call finds nothing pending; if Flush left its checks in place, the handler in
    // Check would report "answered twice".
    batch.Flush(worker, registry::Match::kAny);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& [token, answer] : answers) {
      SCOPED_TRACE(token);
      EXPECT_EQ(answer.status, opens ? 200 : 503) << answer.body;
      EXPECT_EQ(answer.route, "/v1/check");
      EXPECT_EQ(answer.token_name, token);
      ASSERT_FALSE(answer.headers.empty());
      // The last header is looked at because Flush appends the frame's headers after any the
      // answer already has.
      EXPECT_EQ(answer.headers.back().second, token);
      if (opens) {
        EXPECT_NE(answer.body.find("line of " + token), std::string::npos)
            << answer.body;
      }
    }
  }
}

}  // namespace
}  // namespace tarn::registryd
