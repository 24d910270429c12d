#ifndef TARN_MACHINE_REGISTRYD_ACCESS_LOG_H_
#define TARN_MACHINE_REGISTRYD_ACCESS_LOG_H_

// One line per answered request:
//
//   2026-12-17T16:02:03Z 5f0c9a1b2c3d4e5f POST /v1/check 200 0.000812 fleet-bot
//
// UTC time, request id, method, route pattern (never the raw path, which
// may hold anything), status, seconds, token name. Every byte of the
// method, route and token name outside printable ASCII, the space and the
// backslash are written as \xNN, so a line is always one line of fields.

#include <chrono>
#include <mutex>
#include <string>

#include "tarn_machine_registryd/http_server.h"

namespace tarn::http {

std::string AccessLogLine(std::chrono::system_clock::time_point when,
                          const Request& request, const Response& response,
                          double seconds);

class AccessLog {
 public:
  // `fd` stays the caller's.
  explicit AccessLog(int fd);
  // Thread-safe; a line goes out in one write, and lines never interleave.
  // Failures to write are dropped: the log never stops an answer.
  void Write(const Request& request, const Response& response, double seconds);

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace tarn::http

#endif  // TARN_MACHINE_REGISTRYD_ACCESS_LOG_H_
