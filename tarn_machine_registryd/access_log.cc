#include "tarn_machine_registryd/access_log.h"

#include <time.h>

#include <cstdio>

#include "utils/base/write_all.h"

namespace tarn::http {
namespace {

// A field from outside (a method, a route, a token's name from the store)
// as one field of printable ASCII: anything else, the space and the
// backslash as \xNN.
void AppendField(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (text.empty()) {
    out += '-';
    return;
  }
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b < 0x7f && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
}

}  // namespace

std::string AccessLogLine(std::chrono::system_clock::time_point when,
                          const Request& request, const Response& response,
                          double seconds) {
  const time_t t = std::chrono::system_clock::to_time_t(when);
  tm utc{};
  gmtime_r(&t, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec);
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.6f", seconds);

  std::string line = stamp;
  line += ' ';
  AppendField(line, request.request_id);
  line += ' ';
  AppendField(line, request.method);
  line += ' ';
  AppendField(line, response.route);
  line += ' ';
  line += std::to_string(response.status);
  line += ' ';
  line += duration;
  line += ' ';
  AppendField(line, response.token_name);
  line += '\n';
  return line;
}

AccessLog::AccessLog(int fd) : fd_(fd) {}

void AccessLog::Write(const Request& request, const Response& response,
                      double seconds) {
  const std::string line = AccessLogLine(std::chrono::system_clock::now(),
                                         request, response, seconds);
  // One write in practice; the lock keeps a short write's rest from
  // landing inside another thread's line.
  std::lock_guard lock(mutex_);
  (void)utils::WriteAll(fd_, line);
}

}  // namespace tarn::http
