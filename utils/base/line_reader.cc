/*
 * Splits a descriptor's bytes into lines within one fixed buffer, where begin_ and end_ bound what
 * is read but not yet handed out. Next serves from those bytes first and reads more only when they
 * settle nothing. The text of a line is a view into the buffer, which a later call may shift or
 * overwrite.
 */
#include "utils/base/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace utils {

// An unfinished line kept for another read is at most max_ bytes, so after the shift to the front
// at least 64 KiB stay free; a read of zero bytes would pass for the end of input.
LineReader::LineReader(int fd, size_t max_line_bytes)
    : fd_(fd), max_(max_line_bytes), buffer_(max_line_bytes + 64 * 1024) {}

bool LineReader::LineReady() const {
  // While skipping, a newline only ends the dropped rest of a long line.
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
      // With a limit of 5, "abcdefg\n" gives "abcde" marked as cut; begin_ is already past the
      // newline, so nothing is left to skip.
      return Line{std::string_view(start, std::min(size, max_)), size > max_};
    } else if (end_ - begin_ > max_) {
      // Hand out the start; drop the rest of the line as it comes.
      Line line{std::string_view(start, max_), true};
      begin_ += max_;
      skipping_ = true;
      return line;
    } else if (eof_) {
      if (begin_ == end_) return std::nullopt;
      Line line{std::string_view(start, end_ - begin_), false};
      begin_ = end_;
      return line;
    }
    // Reached only while skipping: the input ended inside a line whose start was already handed
    // out.
    if (eof_) return std::nullopt;
    if (begin_ > 0) {
      std::memmove(buffer_.data(), start, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard input may have been handed over non-blocking: wait.
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, -1) < 0 && errno != EINTR) {
        return std::unexpected(PosixError("waiting for standard input", errno));
      }
      continue;
    }
    if (n < 0) {
      return std::unexpected(PosixError("reading standard input", errno));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

}  // namespace utils
