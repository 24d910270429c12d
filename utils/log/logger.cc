#include "utils/log/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "utils/base/write_all.h"

namespace utils::log {
namespace {

std::atomic<int> level_threshold{1};
std::atomic<bool> console_on{true};

}  // namespace

void Value::AppendTo(std::string& out) const {
  switch (kind_) {
    case Kind::kText:
      out += text_;
      return;
    case Kind::kOther:
      render_(other_, out);
      return;
    case Kind::kList:
      out += '[';
      for (size_t i = 0; i < list_size_; ++i) {
        if (i != 0) out += ' ';
        list_[i].AppendTo(out);
      }
      out += ']';
      return;
  }
}

std::string_view BaseName(std::string_view path) {
  for (size_t i = path.size(); i > 1; --i) {
    if (path[i - 1] == '/') return path.substr(i);
  }
  return path;
}

void WriteLine(std::string_view body) noexcept {
  static std::mutex mu;
  try {
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char stamp[32];
    size_t len = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, len);
    line += body;
    line += '\n';
    std::lock_guard lock(mu);
    utils::WriteAll(STDERR_FILENO, line);
  } catch (...) {
    // Out of memory while formatting: nothing sensible left to write.
  }
}

namespace internal {
namespace {

// Writes "<base name> <line> <values>" if the console switch is on.
void console(const std::source_location& where,
             std::initializer_list<Value> values) {
  if (!console_on.load()) return;
  std::string body(BaseName(where.file_name()));
  body += ' ';
  body += std::to_string(where.line());
  body += ' ';
  Value(values.begin(), values.size()).AppendTo(body);
  WriteLine(body);
}

// Stops the failure in flight and writes it as "err <message>", whatever
// the settings. Must be called from a catch block.
void catchError() noexcept {
  try {
    std::string body = "err ";
    try {
      throw;
    } catch (const std::exception& e) {
      body += e.what();
    } catch (...) {
      body += "unknown failure";
    }
    WriteLine(body);
  } catch (...) {
    // Out of memory for the message itself: nothing left to write with.
  }
}

}  // namespace

void ErrorRecord(const std::source_location& where,
                 std::initializer_list<Value> values) noexcept {
  try {
    if (kErrorLevel >= level_threshold.load()) {
      console(where, {Value("error"), Value(values.begin(), values.size())});
    }
  } catch (...) {
    catchError();
  }
}

}  // namespace internal

namespace testing {
void SetLevelThreshold(int threshold) { level_threshold.store(threshold); }
void SetConsole(bool on) { console_on.store(on); }
}  // namespace testing

}  // namespace utils::log
