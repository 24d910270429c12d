#ifndef TARN_MACHINE_REGISTRYD_HTTP_TEST_CLIENT_H_
#define TARN_MACHINE_REGISTRYD_HTTP_TEST_CLIENT_H_

// A raw HTTP/1.1 client over loopback, for the server's tests.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "utils/base/scoped.h"

namespace tarn::http::client {

utils::ScopedFd Connect(uint16_t port, bool ipv6 = false);

void Send(int fd, std::string_view bytes);

// Everything until the server closes (or 5 s of silence).
std::string ReadAll(int fd);

struct Received {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names lowercased
  std::string body;
};

Received ParseReply(const std::string& raw);

// Sends `request` (which should ask for Connection: close) and reads the
// answer.
Received RoundTrip(uint16_t port, std::string_view request, bool ipv6 = false);

// One answer on a keep-alive connection, by its Content-Length.
Received ReadOne(int fd);

std::string Get(std::string_view target);
std::string Post(std::string_view target, std::string_view body);

nlohmann::json Json(const Received& reply);

void ExpectError(Received reply, int status, const std::string& code);

}  // namespace tarn::http::client

#endif  // TARN_MACHINE_REGISTRYD_HTTP_TEST_CLIENT_H_
