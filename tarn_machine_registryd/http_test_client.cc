/*
 * Plays an HTTP client with raw bytes over loopback sockets, so that tests see what the server
 * really sends. RoundTrip chains Connect, Send, ReadAll and ParseReply on a connection of its own,
 * and counts on the server closing it. ReadOne stops at the reply's Content-Length instead, which
 * leaves the connection open for another request. A missing or incomplete reply comes back as
 * status 0.
 */
#include "tarn_machine_registryd/http_test_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>

namespace tarn::http::client {

utils::ScopedFd Connect(uint16_t port, bool ipv6) {
  utils::ScopedFd fd(
      ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Bounds each single read at 5 seconds, not the whole exchange; without it a server that never
  // answers would hang the test.
  timeval timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int result = -1;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address),
                       sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address),
                       sizeof address);
  }
  // A failed connect hands back an empty descriptor, which RoundTrip turns into status 0.
  if (result != 0) fd.reset();
  return fd;
}

// The assertion leaves only this function, so a caller goes on to read after a failed send.
// MSG_NOSIGNAL makes a closed peer fail the assertion instead of killing the test with SIGPIPE.
void Send(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

std::string ReadAll(int fd) {
  std::string all;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  return all;
}

Received ParseReply(const std::string& raw) {
  Received reply;
  const size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.") || end == std::string::npos) return reply;
  // In "HTTP/1.1 200 OK" the version takes 0 to 7 and the space 8, so the code is the three
  // characters from 9.
  reply.status = std::stoi(raw.substr(9, 3));
  size_t line = raw.find("\r\n") + 2;
  // `end` is where the last header's own line break starts, so the search below finds a break at
  // `end` at the latest.
  while (line < end) {
    const size_t next = raw.find("\r\n", line);
    const std::string header = raw.substr(line, next - line);
    const size_t colon = header.find(':');
    std::string name = header.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(c));
    reply.headers[name] =
        header.substr(header.find_first_not_of(' ', colon + 1));
    line = next + 2;
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

Received RoundTrip(uint16_t port, std::string_view request, bool ipv6) {
  utils::ScopedFd fd = Connect(port, ipv6);
  if (!fd) return {};
  Send(fd.get(), request);
  return ParseReply(ReadAll(fd.get()));
}

std::string Get(std::string_view target) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

std::string Post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

nlohmann::json Json(const Received& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// `reply` is a copy because operator[] on its map may insert the name.
void ExpectError(Received reply, int status, const std::string& code) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  const nlohmann::json json = Json(reply);
  ASSERT_TRUE(json.is_object() && json.contains("error")) << reply.body;
  EXPECT_EQ(json["error"]["code"], code) << reply.body;
  EXPECT_TRUE(json["error"]["message"].is_string()) << reply.body;
}

Received ReadOne(int fd) {
  std::string raw;
  char buffer[4096];
  for (;;) {
    const size_t end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      const Received head = ParseReply(raw.substr(0, end + 4));
      const auto length = head.headers.find("content-length");
      // With the blank line found at 60 and a length of 5, the reply is whole at 69 bytes. Without
      // the header, reading goes on until close or timeout.
      if (length != head.headers.end() &&
          raw.size() >= end + 4 + std::stoul(length->second)) {
        return ParseReply(raw);
      }
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return ParseReply(raw);
    raw.append(buffer, static_cast<size_t>(n));
  }
}

// "/block?MS" answers at once after MS milliseconds; "/now" is answered
// while handled; "/drop" is kept and dropped; "/throw" is kept, then the

}  // namespace tarn::http::client
