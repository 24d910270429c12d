/*
 * Cuts the bytes of a file descriptor into lines, and splits a line into its last word and what
 * stands before it. Next hands out views into one buffer, so a line's text holds only until the
 * next call. A line longer than kMaxLineBytes comes once, cut short and flagged, and its rest is
 * dropped.
 */
#include "tarn_machine_registry/input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/base/strings.h"

namespace tarn::registry_tool {

LineReader::LineReader(int fd) : fd_(fd), buffer_(kMaxLineBytes + 64 * 1024) {}

bool LineReader::LineReady() const {
  return !skipping_ &&
         std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) != nullptr;
}

std::expected<std::optional<LineReader::Line>, utils::ErrorValue>
LineReader::Next() {
  for (;;) {
    char* start = buffer_.data() + begin_;
    auto* newline = static_cast<char*>(std::memchr(start, '\n', end_ - begin_));
    if (skipping_) {
      if (newline != nullptr) {
        begin_ = static_cast<size_t>(newline - buffer_.data()) + 1;
        skipping_ = false;
        continue;
      }
      begin_ = end_ = 0;
    } else if (newline != nullptr) {
      begin_ = static_cast<size_t>(newline - buffer_.data()) + 1;
      auto size = static_cast<size_t>(newline - start);
      return Line{std::string_view(start, std::min(size, kMaxLineBytes)),
                  size > kMaxLineBytes};
    } else if (end_ - begin_ > kMaxLineBytes) {
      Line line{std::string_view(start, kMaxLineBytes), true};
      begin_ += kMaxLineBytes;
      skipping_ = true;
      return line;
    } else if (eof_) {
      if (begin_ == end_) return std::nullopt;
      Line line{std::string_view(start, end_ - begin_), false};
      begin_ = end_;
      return line;
    }
    if (eof_) return std::nullopt;
    // Moving the unread bytes to the front makes room: at most kMaxLineBytes are left at this
    // point, so read is offered at least 64 KiB and a result of 0 means the end of input, not a
    // full buffer.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), start, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          utils::PosixError("reading standard input", errno));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

InputLine SplitLine(std::string_view line) {
  std::string_view trimmed = utils::Trim(line);
  InputLine input;
  if (trimmed.empty() || trimmed.front() == '#') {
    input.skip = true;
    return input;
  }
  // The last white space divides the line, so a label may hold spaces: "Kasse 3 CODE" gives the
  // code "CODE" and the head "Kasse 3". A lone word is a code with an empty head.
  size_t space = trimmed.find_last_of(utils::kAsciiSpace);
  if (space == std::string_view::npos) {
    input.code = trimmed;
    return input;
  }
  input.code = trimmed.substr(space + 1);
  input.head = utils::Trim(trimmed.substr(0, space));
  return input;
}

}  // namespace tarn::registry_tool
