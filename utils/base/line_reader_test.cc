#include "utils/base/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/base/scoped.h"

namespace utils {
namespace {

// As both tools read: a line of 1 MiB is whole, longer ones are cut.
constexpr size_t kMaxLineBytes = 1 << 20;

TEST(LineReaderTest, WaitsOnInputHandedOverNonBlocking) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  ScopedFd reading(fds[0]);
  ScopedFd writing(fds[1]);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(::write(writing.get(), "late\n", 5), 5);
    writing.reset();
  });
  LineReader reader(reading.get(), kMaxLineBytes);
  auto first = reader.Next();
  std::optional<std::string> text;
  if (first && *first) text = std::string((*first)->text);
  auto end = reader.Next();
  writer.join();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(text, "late");
  ASSERT_TRUE(end.has_value()) << end.error().message;
  EXPECT_FALSE(end->has_value());
}

TEST(LineReaderTest, GivesLinesAndCutsOverlongOnes) {
  // A line of exactly kMaxLineBytes whose line break comes in a later read
  // is whole; one byte more and it is cut. Packets fix where reads end.
  std::string content = std::string(4095, 'p') + "\n";
  content += std::string(kMaxLineBytes, 'x') + "\n";
  content += std::string(kMaxLineBytes + 1, 'y') + "\n";
  content += "a\nb\r\n\n";
  content += std::string(kMaxLineBytes + 70000, 'z') + "\n";
  content += "after\nlast";
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  ScopedFd reading(fds[0]);
  ScopedFd writing(fds[1]);
  std::thread writer([&] {
    for (size_t i = 0; i < content.size(); i += 4096) {
      std::string_view packet = std::string_view(content).substr(i, 4096);
      // A reader that gave up makes this fail rather than block.
      if (::send(writing.get(), packet.data(), packet.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(packet.size())) {
        break;
      }
    }
    ::shutdown(writing.get(), SHUT_WR);
  });
  LineReader reader(reading.get(), kMaxLineBytes);
  std::vector<std::pair<std::string, bool>> lines;
  std::string error;
  for (;;) {
    auto line = reader.Next();
    if (!line) {
      error = line.error().message;
      break;
    }
    if (!*line) break;
    lines.emplace_back(std::string((*line)->text), (*line)->cut);
  }
  // The writer must be joined before any assertion may return.
  ::shutdown(reading.get(), SHUT_RDWR);
  writer.join();
  ASSERT_EQ(error, "");
  const std::vector<std::pair<std::string, bool>> expected = {
      {std::string(4095, 'p'), false},
      {std::string(kMaxLineBytes, 'x'), false},
      {std::string(kMaxLineBytes, 'y'), true},
      {"a", false},
      {"b\r", false},
      {"", false},
      {std::string(kMaxLineBytes, 'z'), true},
      {"after", false},
      {"last", false},
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].first.size(), expected[i].first.size()) << i;
    EXPECT_TRUE(lines[i] == expected[i]) << i;
  }
}

}  // namespace
}  // namespace utils
