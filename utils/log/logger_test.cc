/*
 * Captures standard error around calls of Error and judges the text that comes out. Where records
 * are compared exactly, the clock is first replaced by a fixed mark. The level and console
 * switches are shared by the whole process, so the tests run on a fixture that puts them back
 * afterwards.
 */
#include "utils/log/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace utils::log {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Drops the clock, which is the one part of a record that is not fixed.
std::string WithoutClock(const std::string& records) {
  // With multiline, ^ matches at the start of each line; without it only the first record of a
  // capture would lose its clock.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )",
                                std::regex::multiline);
  return std::regex_replace(records, stamp, "<clock> ");
}

class LoggerTest : public ::testing::Test {
 protected:
  // Restores the values the logger starts with; a switch left off would silence the tests that
  // follow.
  void TearDown() override {
    testing::SetLevelThreshold(1);
    testing::SetConsole(true);
  }
};

TEST_F(LoggerTest, RecordsMatchByteForByte) {
  CaptureStderr();
  // The expected stamps count from here: three calls on the next lines, then one at first + 5,
  // after the two vectors. A line put in between, even a comment, shifts them.
  const int first = __LINE__ + 1;
  Error();
  Error("x", "y");
  Error("get external ip:", ErrorValue{"connection refused"});
  std::vector<Value> inner{"b", "c"};
  std::vector<Value> outer{"a", inner};
  Error("outer", outer);
  EXPECT_EQ(WithoutClock(GetCapturedStderr()),
            "<clock> logger_test.cc " + std::to_string(first) +
                " [error []]\n"
                "<clock> logger_test.cc " +
                std::to_string(first + 1) +
                " [error [x y]]\n"
                "<clock> logger_test.cc " +
                std::to_string(first + 2) +
                " [error [get external ip: connection refused]]\n"
                "<clock> logger_test.cc " +
                std::to_string(first + 5) + " [error [outer [a [b c]]]]\n");
}

TEST_F(LoggerTest, ClockIsLocalDateAndTime) {
  CaptureStderr();
  Error("x");
  std::string record = GetCapturedStderr();
  // The match must cover the whole capture, and "." does not match a line break, so this also
  // demands exactly one line.
  EXPECT_TRUE(std::regex_match(
      record,
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S+ \d+ .*\n)")))
      << record;
}

// The default source_location is taken where Error is called, so both uses of this helper carry
// this line's number.
void LogFromOneLine() { Error("same"); }

TEST_F(LoggerTest, SameCallSiteSameStampOtherCallSiteOther) {
  CaptureStderr();
  LogFromOneLine();
  LogFromOneLine();
  Error("same");
  std::string records = WithoutClock(GetCapturedStderr());
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = records.find('\n', start)) != records.npos;
       start = end + 1) {
    lines.push_back(records.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_NE(lines[0], lines[2]);
}

struct Throwing {};
std::ostream& operator<<(std::ostream&, const Throwing&) {
  throw std::runtime_error("cannot render this value");
}

TEST_F(LoggerTest, FailureWhileWritingBecomesCaughtRecord) {
  CaptureStderr();
  Error("before", Throwing{});  // must not throw
  // The body is rendered in full before anything is written, so "before" leaves no partial record
  // behind.
  EXPECT_EQ(WithoutClock(GetCapturedStderr()),
            "<clock> err cannot render this value\n");
}

TEST_F(LoggerTest, SwitchesSilenceRecords) {
  struct Case {
    int threshold;
    bool console;
    bool written;
  };
  // Error records have level 4 and pass while 4 >= threshold, so 4 still writes and 5 does not.
  // The last row passes on level and is stopped by the console switch alone.
  for (const Case& c : std::vector<Case>{{1, true, true},
                                         {4, true, true},
                                         {5, true, false},
                                         {1, false, false}}) {
    testing::SetLevelThreshold(c.threshold);
    testing::SetConsole(c.console);
    CaptureStderr();
    Error("x");
    EXPECT_EQ(!GetCapturedStderr().empty(), c.written)
        << "threshold " << c.threshold << " console " << c.console;
  }
}

TEST_F(LoggerTest, LinesFromThreadsDoNotInterleave) {
  const std::string long_text(3000, 'z');
  CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) Error(long_text);
    });
  }
  for (auto& t : threads) t.join();
  std::string records = WithoutClock(GetCapturedStderr());
  // Demands an unbroken run of 3000 letters between stamp and line end. A line mixed from two
  // threads would not match, and the count would fall short of 4 * 50 = 200.
  std::regex line("<clock> logger_test.cc \\d+ \\[error \\[z{3000}\\]\\]\n");
  size_t count = 0;
  for (std::sregex_iterator it(records.begin(), records.end(), line), end;
       it != end; ++it) {
    ++count;
  }
  EXPECT_EQ(count, 200u);
}

// In "/tarn_ip.cc" the slash at index 0 is not tested, so the whole path comes back; in "dir/" the
// slash is the last byte and leaves an empty name.
TEST(BaseNameTest, SearchesDownToSecondCharacter) {
  struct Case {
    const char* path;
    const char* base;
  };
  for (const Case& c : std::vector<Case>{
           {"/src/tarn/tarn_ip.cc", "tarn_ip.cc"},
           {"tarn_ip.cc", "tarn_ip.cc"},
           {"/tarn_ip.cc", "/tarn_ip.cc"},  // a leading "/" does not count
           {"a/b", "b"},
           {"dir/", ""},
       }) {
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
}

}  // namespace
}  // namespace utils::log
