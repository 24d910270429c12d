#ifndef TARN_MACHINE_REGISTRYD_HTTP_SERVER_H_
#define TARN_MACHINE_REGISTRYD_HTTP_SERVER_H_

// The HTTP server the registry service plugs into: libmicrohttpd underneath,
// a few loop threads, each polling a daemon of its own per listening
// address, whole requests handed to the loop's handler.

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn_machine_registryd/tls_certificate.h"
#include "utils/base/error_value.h"

namespace tarn::http {

class AccessLog;
class Metrics;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // as sent, without the query, not percent-decoded
  std::string query;   // after '?', raw ("" when none)
  std::vector<std::pair<std::string, std::string>> headers;  // names in
                                                             // lowercase
  std::string body;
  std::string remote;      // the peer's address only: "127.0.0.1", "::1"
  std::string request_id;  // 16 lowercase hex digits, random per request
  // What the loop's handler made of the head (LoopHandler::Admit), handed
  // back with the whole request so that it is not judged twice.
  std::any admitted;

  // The first value of the header `name` (lowercase), or nothing.
  std::optional<std::string_view> Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra ones
  // For the access log and the metrics: the route's pattern
  // ("/v1/machines/{label}") and the token's name, "-" when none.
  std::string route = "-";
  std::string token_name = "-";
};

// {"error":{"code":CODE,"message":MESSAGE}}, both JSON-escaped.
Response ErrorResponse(int status, std::string_view code,
                       std::string_view message);

// Called from several threads at once.
using Handler = std::function<Response(const Request&)>;

struct Exchange;
struct ReplyState;

// A request's handle, the one way to answer it: the loop hands it to its
// handler, which answers through it at once or keeps it and answers later,
// on the same loop thread. Move-only. The exchange owns the request's life:
// when the client goes or the server cuts the request, the handle learns it
// (Answer then does nothing), so a handle never points into freed memory.
// A handle dropped unanswered while its request still lives answers 500.
class Reply {
 public:
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();
  // Valid for the handle's whole life, even once the client has gone.
  const Request& request() const;
  // Once; on the thread of the loop that handed it over (asserted in
  // debug builds). Does nothing once the request has gone.
  void Answer(Response response);

 private:
  friend struct Exchange;
  explicit Reply(std::shared_ptr<ReplyState> state);
  // Shared with the exchange, which clears its way back as it goes.
  std::shared_ptr<ReplyState> state_;
};

// The handler of one of the server's loops: each loop thread reads its
// connections itself and calls only its own handler, so that a handler
// may keep state (a store connection) without locks, and gather the
// requests that arrived together to answer them at once.
class LoopHandler {
 public:
  virtual ~LoopHandler() = default;
  // Answers `reply` before returning, or keeps it and answers it by the end
  // of the next Flush. Runs on the loop's thread and blocks that loop
  // while it runs.
  //
  // So a store call made here (or in Flush) holds up every connection of
  // the loop until it returns, and today only the store bounds it. SQLite:
  // a statement waiting for another connection's lock on the file gives up
  // after kBusyTimeoutMs (60 s), in practice a write's BEGIN IMMEDIATE
  // waiting for another writer. PostgreSQL: nothing, no statement_timeout,
  // lock_timeout or socket timeout being set; a write waits for the
  // writers' lock (BeginWrite) as long as its holder keeps it (the server
  // ends a registry session idle in its transaction after 60 s), and any
  // statement as long as a stalled server or a lost network keeps it. Only
  // opening a connection is bounded, by its connect_timeout
  // (kDefaultConnectTimeout, 10 s, unless the URL or PGCONNECT_TIMEOUT
  // says otherwise).
  virtual void Handle(Reply reply) = 0;
  // Called with a request's head (everything but its body) before any of
  // the body is read, nor 100 Continue sent: an answer refuses the request
  // there, its body unread and the connection closed after where one was
  // announced. None lets it go on; what the handler keeps in
  // `head.admitted` comes back with the request in Handle. Runs on the
  // loop's thread, like Handle.
  virtual std::optional<Response> Admit(Request& head) {
    (void)head;
    return std::nullopt;
  }
  // Called once the loop has read every request that was ready.
  virtual void Flush() {}
};
// Called once per loop thread, before the server starts.
using LoopHandlerFactory = std::function<std::unique_ptr<LoopHandler>()>;

struct ServerOptions {
  // "ADDR:PORT", IPv6 as "[::1]:8420"; port 0 takes any free one (Ports()).
  std::vector<std::string> listen;
  // PEM contents, not paths; both or neither.
  std::optional<std::string> tls_cert_pem, tls_key_pem;
  // The GnuTLS priority string of the versions and suites offered.
  std::string tls_priorities{kDefaultTlsPriorities};
  // Loop threads, each serving every listening address.
  unsigned threads = 4;
  unsigned connection_limit = 512;  // per listening address
  // Per client address, over every listening address: a connection past
  // it is closed as soon as it is accepted.
  unsigned client_connection_limit = 256;
  unsigned idle_timeout_seconds = 10;
  // A request whose line, headers or body are still arriving this long
  // after its first byte (on a connection kept alive, after the answer
  // before it) is cut with 408.
  unsigned request_deadline_seconds = 30;
  // A body over it is answered 413; a Content-Length over it before the
  // body is read.
  size_t max_body = 1 << 20;
  // The bytes of bodies held at once across the server, reserved by a
  // request's Content-Length once its head is admitted, or as its buffer
  // grows for a chunked body, and given back when the request goes: a body
  // past it is answered 503 with Retry-After.
  size_t max_body_memory = size_t{64} << 20;
  // What libmicrohttpd may use per connection: bounds the headers.
  size_t connection_memory = 64 * 1024;
};

// An address to listen on, as ParseListen reads it.
struct ListenAddress {
  bool ipv6 = false;
  std::string address;  // numeric, without brackets
  uint16_t port = 0;
};
// "127.0.0.1:8420", "[::1]:8420"; names are refused, addresses only.
utils::Result<ListenAddress> ParseListen(std::string_view text);

// What a client at `address` (numeric) is counted as, for the limits per
// client: an IPv4 address itself, an IPv6 one by the /64 it is in (the
// least a site hands one client: counted by address, one client would
// have 2^64 shares), an IPv4 address mapped into IPv6 as the IPv4 one.
// Anything else, as it is.
std::string ClientKeyOf(std::string_view address);

class Server {
 public:
  // `log` and `metrics` may be null; both must outlive the Server.
  static utils::Result<std::unique_ptr<Server>> Start(
      ServerOptions options, LoopHandlerFactory handlers, AccessLog* log,
      Metrics* metrics);
  // Every request answered at once by `handler`.
  static utils::Result<std::unique_ptr<Server>> Start(ServerOptions options,
                                                      Handler handler,
                                                      AccessLog* log,
                                                      Metrics* metrics);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();  // stops at once

  // The bound ports, in the order of ServerOptions::listen.
  std::vector<uint16_t> Ports() const;

  // Stops accepting, waits up to `grace` for the requests in flight, then
  // stops. True when none was cut.
  bool Drain(std::chrono::milliseconds grace);

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarn::http

#endif  // TARN_MACHINE_REGISTRYD_HTTP_SERVER_H_
