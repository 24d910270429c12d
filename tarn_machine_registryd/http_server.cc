#include "tarn_machine_registryd/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "tarn_machine_registryd/access_log.h"
#include "tarn_machine_registryd/metrics.h"
#include "utils/base/json_string.h"
#include "utils/base/scoped.h"
#include "utils/log/logger.h"

namespace tarn::http {

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Response ErrorResponse(int status, std::string_view code,
                       std::string_view message) {
  Response response;
  response.status = status;
  response.body = "{\"error\":{\"code\":";
  utils::AppendJsonString(response.body, code);
  response.body += ",\"message\":";
  // What a request sent may be repeated in the message: written so that
  // no client reads markup in it either.
  std::string text;
  utils::AppendJsonString(text, message);
  for (char c : text) {
    if (c == '<') {
      response.body += "\\u003c";
    } else if (c == '>') {
      response.body += "\\u003e";
    } else if (c == '&') {
      response.body += "\\u0026";
    } else {
      response.body += c;
    }
  }
  response.body += "}}";
  return response;
}

utils::Result<ListenAddress> ParseListen(std::string_view text) {
  const std::string context = "listen address \"" + std::string(text) + "\"";
  ListenAddress parsed;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) {
      return std::unexpected(
          utils::ContextError(context, "expected [IPv6 address]:port"));
    }
    parsed.ipv6 = true;
    parsed.address = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(utils::ContextError(context, "no port"));
    }
    parsed.address = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (parsed.address.find(':') != std::string::npos) {
      return std::unexpected(utils::ContextError(
          context, "an IPv6 address is written in brackets"));
    }
  }
  unsigned value = 0;
  const auto [end, ec] =
      std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || port.size() > 5 || ec != std::errc() ||
      end != port.data() + port.size() || value > 65535) {
    return std::unexpected(
        utils::ContextError(context, "the port is not a number 0-65535"));
  }
  parsed.port = static_cast<uint16_t>(value);
  unsigned char binary[sizeof(in6_addr)];
  if (::inet_pton(parsed.ipv6 ? AF_INET6 : AF_INET, parsed.address.c_str(),
                  binary) != 1) {
    return std::unexpected(utils::ContextError(
        context, parsed.ipv6
                     ? "not an IPv6 address"
                     : "not an IPv4 address (names are not looked up)"));
  }
  return parsed;
}

using Clock = std::chrono::steady_clock;

struct Loop;

// What a request's exchange and its handle share: the request, which
// lives as long as either, and the handle's way back to the exchange,
// cleared once the request is answered or gone.
struct ReplyState {
  Request request;
  Exchange* exchange = nullptr;
  std::thread::id loop_thread;  // the one that handed the handle over
};

// One request's state from its request line to libmicrohttpd's last word
// on it. The answer's body lives here until then: it is handed over
// without a copy.
struct Exchange {
  Clock::time_point start;
  std::shared_ptr<ReplyState> shared = std::make_shared<ReplyState>();
  Request& request = shared->request;
  Response answer;
  bool started = false;  // counted in flight
  // An answer given through the handle: until then the connection waits
  // suspended.
  Loop* loop = nullptr;
  MHD_Connection* connection = nullptr;
  bool handed = false;    // to the handler
  bool handling = false;  // inside its Handle
  bool dropped = false;   // the handle went unanswered while handling
  bool suspended = false;
  std::optional<Response> given;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // The handle learns that its request has gone.
  ~Exchange() { shared->exchange = nullptr; }

  // The handle the loop hands to its handler.
  Reply NewReply() {
    shared->exchange = this;
    shared->loop_thread = std::this_thread::get_id();
    return Reply(shared);
  }
  // The answer given through the handle, or by the loop in its place;
  // a waiting connection is resumed to send it.
  void Give(Response response);
  // The handle went unanswered: 500, said in the log; while the handler
  // runs, left to the loop to tell from a throw.
  void Dropped();
};

// A thread that waits and wakes: an eventfd for a word from another.
struct Waker {
  utils::ScopedFd epoll{::epoll_create1(EPOLL_CLOEXEC)};
  utils::ScopedFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::atomic<bool> stop{false};
  std::thread thread;

  bool Ready() {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = this;
    return epoll && wake &&
           ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) == 0;
  }
  void Wake() const {
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  void Drained() const {
    uint64_t count = 0;
    (void)!::read(wake.get(), &count, sizeof count);
  }
  void Stop() {
    if (!thread.joinable()) return;
    stop.store(true, std::memory_order_release);
    Wake();
    thread.join();
  }
  ~Waker() { Stop(); }
};

// A bound address, accepted on by the server's one acceptor.
struct Listener {
  std::string name;
  uint16_t port = 0;
  size_t index = 0;
  utils::ScopedFd fd;
  std::atomic<unsigned> connections{0};  // handed to a loop, not yet closed
  bool polled = true;                    // by the acceptor; not at the limit
};

// A connection accepted, on its way to a loop's daemon for its address.
struct Incoming {
  utils::ScopedFd fd;
  sockaddr_storage address{};
  socklen_t length = 0;
  size_t listener = 0;
};

// One of a loop's daemons: the loop, and the address it serves.
struct Port {
  Loop* loop = nullptr;
  Listener* listener = nullptr;
  utils::CHandle<MHD_Daemon, MHD_stop_daemon> daemon;
};

// A thread of its own running one libmicrohttpd daemon per address, all
// on one epoll, and the one handler it calls. The daemons listen on
// nothing: the acceptor hands each connection to the loop with the
// fewest, so that no loop holds most of them.
struct Loop : Waker {
  Server::State* state = nullptr;
  std::unique_ptr<LoopHandler> handler;
  std::vector<std::unique_ptr<Port>> ports;  // by listener
  std::atomic<unsigned> connections{0};
  std::mutex incoming_mutex;
  std::vector<Incoming> incoming;
  unsigned resumed = 0;  // connections resumed since the last wait
  bool started = false;  // by the last MHD_add_connection

  ~Loop() {
    Stop();
    handler.reset();  // Run's, unless it never ran

    ports.clear();
  }
};

struct Server::State {
  ServerOptions options;
  AccessLog* log = nullptr;
  Metrics* metrics = nullptr;
  std::atomic<long> in_flight{0};
  std::atomic<bool> draining{false};
  std::mutex message_mutex;
  bool collecting = false;     // while a daemon starts
  std::string start_messages;  // what libmicrohttpd said meanwhile
  std::vector<std::unique_ptr<Listener>> listeners;
  Waker acceptor;
  std::vector<std::unique_ptr<Loop>> loops;

  ~State() {
    acceptor.Stop();  // first: it hands connections to the loops
    loops.clear();    // whose connections, closing, still wake it
  }
};

void Exchange::Give(Response response) {
  given = std::move(response);
  if (suspended) {
    suspended = false;
    ++loop->resumed;
    MHD_resume_connection(connection);
  }
}

void Exchange::Dropped() {
  if (handling) {
    dropped = true;
    return;
  }
  utils::log::Error("http: a request kept for later was dropped, request",
                    request.request_id);
  Give(ErrorResponse(500, "internal", "internal error"));
}

Reply::Reply(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}

Reply::Reply(Reply&& other) noexcept = default;

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    Reply replaced(std::move(*this));  // answers 500 as it goes if owed
    state_ = std::move(other.state_);
  }
  return *this;
}

namespace {

// The exchange a handle may still answer, taken from it: on the loop's
// thread, the only one that touches the exchange.
Exchange* TakeExchange(ReplyState& state) {
  assert(state.loop_thread == std::this_thread::get_id());
  return std::exchange(state.exchange, nullptr);
}

}  // namespace

Reply::~Reply() {
  if (state_ == nullptr) return;
  if (Exchange* exchange = TakeExchange(*state_)) exchange->Dropped();
}

const Request& Reply::request() const {
  static const Request kMovedFrom;
  return state_ != nullptr ? state_->request : kMovedFrom;
}

void Reply::Answer(Response response) {
  if (state_ == nullptr) return;
  if (Exchange* exchange = TakeExchange(*state_)) {
    exchange->Give(std::move(response));
  }
}

namespace {

using State = Server::State;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool PastDeadline(const State& state, const Exchange& exchange) {
  return Clock::now() - exchange.start >
         std::chrono::seconds(state.options.request_deadline_seconds);
}

std::optional<std::string> NewRequestId() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

// A header libmicrohttpd would take: a non-empty name of token characters,
// a value without line breaks or NUL.
bool ValidHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == ':') return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) ==
         std::string::npos;
}

void Record(State& state, const Request& request, const Response& response,
            double seconds) {
  if (state.log != nullptr) state.log->Write(request, response, seconds);
  if (state.metrics != nullptr) {
    state.metrics->Record(response.route, response.status, seconds);
  }
}

// Queues `response` as the exchange's answer, then logs and counts it.
MHD_Result Answer(State& state, MHD_Connection* connection, Exchange& exchange,
                  Response response) {
  bool valid = response.status >= 200 && response.status <= 599;
  for (const auto& [name, value] : response.headers) {
    valid = valid && ValidHeader(name, value);
  }
  if (!valid) {
    utils::log::Error("http: the handler's answer cannot be sent, request",
                      exchange.request.request_id);
    Response internal = ErrorResponse(500, "internal", "internal error");
    internal.route = std::move(response.route);
    internal.token_name = std::move(response.token_name);
    response = std::move(internal);
  }
  exchange.answer = std::move(response);
  const Response& answer = exchange.answer;
  utils::CHandle<MHD_Response, MHD_destroy_response> reply(
      MHD_create_response_from_buffer(answer.body.size(),
                                      const_cast<char*>(answer.body.data()),
                                      MHD_RESPMEM_PERSISTENT));
  if (!reply) return MHD_NO;
  bool added =
      MHD_add_response_header(reply.get(), "X-Request-Id",
                              exchange.request.request_id.c_str()) == MHD_YES;
  if (!answer.content_type.empty()) {
    added = added &&
            MHD_add_response_header(reply.get(), "Content-Type",
                                    answer.content_type.c_str()) == MHD_YES;
  }
  for (const auto& [name, value] : answer.headers) {
    added = added && MHD_add_response_header(reply.get(), name.c_str(),
                                             value.c_str()) == MHD_YES;
  }
  // Keep-alive clients move to another server while this one drains.
  if (state.draining.load(std::memory_order_relaxed)) {
    added = added && MHD_add_response_header(reply.get(), "Connection",
                                             "close") == MHD_YES;
  }
  if (!added) return MHD_NO;
  const MHD_Result queued = MHD_queue_response(
      connection, static_cast<unsigned>(answer.status), reply.get());
  Record(state, exchange.request, answer, SecondsSince(exchange.start));
  return queued;
}

// A whole HTTP/1.1 answer that closes the connection, for the one case
// libmicrohttpd cannot queue one: in the middle of a request's body.
std::string RawAnswer(const Response& response, std::string_view request_id) {
  std::string raw = "HTTP/1.1 " + std::to_string(response.status) + " ";
  raw += MHD_get_reason_phrase_for(static_cast<unsigned>(response.status));
  raw += "\r\nContent-Type: " + response.content_type;
  raw += "\r\nContent-Length: " + std::to_string(response.body.size());
  raw += "\r\nX-Request-Id: ";
  raw += request_id;
  raw += "\r\nConnection: close\r\n\r\n";
  raw += response.body;
  return raw;
}

// An answer in the middle of a request's body: its deadline passed, or a
// stream without a length went over the limit, and reading the rest could
// last for ever. libmicrohttpd cannot answer before the body's end, so on
// a plain connection the answer is written to the socket here; on TLS the
// connection is only closed. Either way libmicrohttpd closes it on MHD_NO.
MHD_Result Cut(State& state, MHD_Connection* connection, Exchange& exchange,
               Response answer) {
  if (!state.options.tls_cert_pem) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) {
      const std::string raw = RawAnswer(answer, exchange.request.request_id);
      // A best effort: the socket is non-blocking and the answer small.
      (void)::send(info->connect_fd, raw.data(), raw.size(),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  exchange.answer = std::move(answer);
  Record(state, exchange.request, exchange.answer,
         SecondsSince(exchange.start));
  return MHD_NO;
}

MHD_Result CutSlow(State& state, MHD_Connection* connection,
                   Exchange& exchange) {
  return Cut(
      state, connection, exchange,
      ErrorResponse(408, "request_timeout",
                    "the request took over " +
                        std::to_string(state.options.request_deadline_seconds) +
                        " s to arrive"));
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key,
                         size_t key_size, const char* value,
                         size_t value_size) noexcept {
  auto& headers = *static_cast<decltype(Request::headers)*>(cls);
  try {
    std::string name(key, key_size);
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    headers.emplace_back(std::move(name), value == nullptr
                                              ? std::string()
                                              : std::string(value, value_size));
  } catch (...) {
    return MHD_NO;
  }
  return MHD_YES;
}

std::string RemoteAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "-";
  char text[INET6_ADDRSTRLEN] = "-";
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET,
                &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6,
                &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr,
                text, sizeof text);
  }
  return text;
}

// The first call, once the headers are in: a Content-Length over the limit
// is refused here, before any of the body is read.
Response BodyTooLarge(const State& state) {
  return ErrorResponse(
      413, "body_too_large",
      "the body is over " + std::to_string(state.options.max_body) + " bytes");
}

MHD_Result Begin(State& state, MHD_Connection* connection, Exchange& exchange,
                 const char* method) {
  exchange.started = true;
  state.in_flight.fetch_add(1, std::memory_order_relaxed);
  std::optional<std::string> id = NewRequestId();
  if (!id) return MHD_NO;
  Request& request = exchange.request;
  request.request_id = std::move(*id);
  request.method = method;
  request.remote = RemoteAddress(connection);
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &CollectHeader,
                              &request.headers);
  if (PastDeadline(state, exchange)) {
    return Answer(state, connection, exchange,
                  ErrorResponse(408, "request_timeout",
                                "the request's headers came too slowly"));
  }
  if (const auto length = request.Header("content-length")) {
    uint64_t declared = 0;
    const auto [end, ec] = std::from_chars(
        length->data(), length->data() + length->size(), declared);
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && declared > state.options.max_body)) {
      return Answer(state, connection, exchange, BodyTooLarge(state));
    }
  }
  return MHD_YES;
}

MHD_Result Take(State& state, MHD_Connection* connection, Exchange& exchange,
                const char* data, size_t* size) {
  if (PastDeadline(state, exchange)) {
    return CutSlow(state, connection, exchange);
  }
  std::string& body = exchange.request.body;
  if (*size > state.options.max_body - body.size()) {
    std::string().swap(body);
    return Cut(state, connection, exchange, BodyTooLarge(state));
  }
  body.append(data, *size);
  *size = 0;
  return MHD_YES;
}

// Hands the request to the loop's handler, which answers through its
// handle now or later. A throw is answered 500 whatever it gave; a handle
// kept meanwhile then answers nothing.
void Hand(Loop& loop, Exchange& exchange) {
  exchange.handed = true;
  exchange.loop = &loop;
  exchange.handling = true;
  bool threw = false;
  try {
    loop.handler->Handle(exchange.NewReply());
  } catch (...) {
    threw = true;
  }
  exchange.handling = false;
  if (threw) {
    // What it threw may say anything; the client and the log get nothing
    // of it.
    utils::log::Error("http: the handler threw, request",
                      exchange.request.request_id);
    exchange.shared->exchange = nullptr;
    exchange.given = ErrorResponse(500, "internal", "internal error");
  } else if (exchange.dropped) {
    exchange.dropped = false;
    exchange.Dropped();
  }
}

// The body is in: the request goes to the handler, unless it came too
// slowly, and its answer out once given; until then the connection waits,
// and is called here again once resumed.
MHD_Result Finish(Loop& loop, MHD_Connection* connection, Exchange& exchange) {
  State& state = *loop.state;
  if (!exchange.handed) {
    exchange.connection = connection;
    if (PastDeadline(state, exchange)) {
      exchange.handed = true;
      exchange.given = ErrorResponse(408, "request_timeout",
                                     "the request took too long to arrive");
    } else {
      Hand(loop, exchange);
    }
  }
  if (!exchange.given) {
    exchange.suspended = true;
    MHD_suspend_connection(connection);
    return MHD_YES;
  }
  Response response = std::move(*exchange.given);
  exchange.given.reset();
  return Answer(state, connection, exchange, std::move(response));
}

// Called with the request line, before libmicrohttpd splits or decodes
// it: the only place the path and the query are seen as sent.
void* OnRequestLine(void*, const char* uri, MHD_Connection*) noexcept {
  try {
    auto exchange = std::make_unique<Exchange>();
    exchange->start = Clock::now();
    const std::string_view target = uri == nullptr ? "" : uri;
    const size_t mark = target.find('?');
    exchange->request.path = std::string(target.substr(0, mark));
    if (mark != std::string_view::npos) {
      exchange->request.query = std::string(target.substr(mark + 1));
    }
    return exchange.release();
  } catch (...) {
    return nullptr;
  }
}

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char*,
                     const char* method, const char*, const char* data,
                     size_t* size, void** context) noexcept {
  auto& loop = *static_cast<Loop*>(cls);
  State& state = *loop.state;
  auto* exchange = static_cast<Exchange*>(*context);
  if (exchange == nullptr) return MHD_NO;
  try {
    if (!exchange->started) {
      return Begin(state, connection, *exchange, method);
    }
    if (*size != 0) return Take(state, connection, *exchange, data, size);
    return Finish(loop, connection, *exchange);
  } catch (...) {
    return MHD_NO;
  }
}

void OnCompleted(void* cls, MHD_Connection*, void** context,
                 MHD_RequestTerminationCode) noexcept {
  auto& state = *static_cast<Loop*>(cls)->state;
  auto* exchange = static_cast<Exchange*>(*context);
  *context = nullptr;
  if (exchange == nullptr) return;
  const bool started = exchange->started;
  delete exchange;
  if (started) state.in_flight.fetch_sub(1, std::memory_order_relaxed);
}

// libmicrohttpd's own messages, into the error log with anything outside
// printable ASCII dropped; those said while a daemon starts are kept for
// Start's error.
void OnMhdMessage(void* cls, const char* format, va_list args) noexcept {
  auto& state = *static_cast<State*>(cls);
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  std::string text;
  for (const char* c = buffer; *c != '\0'; ++c) {
    if (*c >= 0x20 && *c < 0x7f) text += *c;
  }
  utils::log::Error("http:", text);
  try {
    std::lock_guard lock(state.message_mutex);
    if (state.collecting) {
      if (!state.start_messages.empty()) state.start_messages += ' ';
      state.start_messages += text;
    }
  } catch (...) {
  }
}

utils::Result<utils::ScopedFd> Bind(const ListenAddress& address,
                                    const std::string& name) {
  const std::string context = "cannot listen on " + name;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    ::inet_pton(AF_INET6, address.address.c_str(), &v6.sin6_addr);
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    ::inet_pton(AF_INET, address.address.c_str(), &v4.sin_addr);
    length = sizeof v4;
  }
  utils::ScopedFd fd(::socket(storage.ss_family,
                              SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(utils::PosixError(context, errno));
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (address.ipv6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one,
                                    sizeof one) != 0) ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(utils::PosixError(context, errno));
  }
  return fd;
}

utils::Result<uint16_t> BoundPort(int fd, const std::string& name) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(
        utils::PosixError("cannot listen on " + name, errno));
  }
  return ntohs(storage.ss_family == AF_INET6
                   ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                   : reinterpret_cast<sockaddr_in&>(storage).sin_port);
}

utils::Result<std::unique_ptr<Listener>> Listen(const ListenAddress& address,
                                                const std::string& name,
                                                size_t index) {
  auto listener = std::make_unique<Listener>();
  listener->name = name;
  listener->index = index;
  TARN_ASSIGN_OR_RETURN(listener->fd, Bind(address, name));
  TARN_ASSIGN_OR_RETURN(listener->port, BoundPort(listener->fd.get(), name));
  return listener;
}

// A connection the acceptor counted for `port` is gone (closed, or never
// taken by its daemon).
void Uncount(Port& port) {
  port.loop->connections.fetch_sub(1, std::memory_order_relaxed);
  const unsigned before =
      port.listener->connections.fetch_sub(1, std::memory_order_acq_rel);
  // The acceptor stopped taking connections at the limit.
  if (before >= port.loop->state->options.connection_limit) {
    port.loop->state->acceptor.Wake();
  }
}

// Counts the connections of each loop and address until they close.
void OnConnection(void* cls, MHD_Connection*, void** socket_context,
                  MHD_ConnectionNotificationCode code) noexcept {
  auto& port = *static_cast<Port*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    port.loop->started = true;
    *socket_context = &port;
    return;
  }
  if (*socket_context != nullptr) Uncount(port);
}

// A daemon for `loop` serving the connections of `listener`.
utils::Result<void> StartDaemon(Loop& loop, Listener& listener) {
  State& state = *loop.state;
  const std::string context =
      "cannot start the HTTP server on " + listener.name;
  auto port = std::make_unique<Port>();
  port->loop = &loop;
  port->listener = &listener;

  const ServerOptions& options = state.options;
  const bool tls = options.tls_cert_pem.has_value();
  unsigned flags = MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET |
                   MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> extra;
  if (tls) {
    extra.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0,
                     const_cast<char*>(options.tls_cert_pem->c_str())});
    extra.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0,
                     const_cast<char*>(options.tls_key_pem->c_str())});
  }
  extra.push_back({MHD_OPTION_END, 0, nullptr});
  {
    std::lock_guard lock(state.message_mutex);
    state.collecting = true;
    state.start_messages.clear();
  }
  port->daemon.reset(MHD_start_daemon(
      // The logger first, or what the options say goes to stderr unasked.
      flags, 0, nullptr, nullptr, &OnRequest, &loop, MHD_OPTION_EXTERNAL_LOGGER,
      &OnMhdMessage, &state, MHD_OPTION_URI_LOG_CALLBACK, &OnRequestLine, &loop,
      MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, &loop,
      MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, port.get(),
      MHD_OPTION_CONNECTION_LIMIT, options.connection_limit,
      MHD_OPTION_CONNECTION_TIMEOUT, options.idle_timeout_seconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, options.connection_memory,
      MHD_OPTION_ARRAY, extra.data(), MHD_OPTION_END));
  {
    std::lock_guard lock(state.message_mutex);
    state.collecting = false;
    if (!port->daemon) {
      return std::unexpected(
          utils::ContextError(context, state.start_messages.empty()
                                           ? "libmicrohttpd refused its options"
                                           : state.start_messages));
    }
  }
  const MHD_DaemonInfo* info =
      MHD_get_daemon_info(port->daemon.get(), MHD_DAEMON_INFO_EPOLL_FD);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (info == nullptr || ::epoll_ctl(loop.epoll.get(), EPOLL_CTL_ADD,
                                     info->epoll_fd, &event) != 0) {
    return std::unexpected(utils::PosixError(context, errno));
  }
  loop.ports.push_back(std::move(port));
  return {};
}

int WaitMilliseconds(Loop& loop) {
  if (loop.resumed != 0) return 0;
  int wait = -1;
  for (auto& port : loop.ports) {
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(port->daemon.get(), &timeout) != MHD_YES) continue;
    const int capped =
        static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, 60 * 1000));
    if (wait < 0 || capped < wait) wait = capped;
  }
  return wait;
}

// Gives the connections the acceptor handed over to their daemons.
void AddIncoming(Loop& loop) {
  std::vector<Incoming> taken;
  {
    std::lock_guard lock(loop.incoming_mutex);
    taken.swap(loop.incoming);
  }
  for (Incoming& connection : taken) {
    Port& port = *loop.ports[connection.listener];
    loop.started = false;
    // libmicrohttpd closes the socket whatever it answers.
    const MHD_Result added = MHD_add_connection(
        port.daemon.get(), connection.fd.release(),
        reinterpret_cast<const sockaddr*>(&connection.address),
        connection.length);
    if (added != MHD_YES && !loop.started) Uncount(port);
  }
}

// Waits for the sockets (or a timeout, or a word), lets the daemons read
// and answer what is ready, then the handler answer what it kept.
void Run(Loop& loop) {
  epoll_event events[8];
  while (!loop.stop.load(std::memory_order_acquire)) {
    const int wait = WaitMilliseconds(loop);
    loop.resumed = 0;
    const int ready = ::epoll_wait(loop.epoll.get(), events, 8, wait);
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == static_cast<Waker*>(&loop)) {
        loop.Drained();
        AddIncoming(loop);
      }
    }
    for (auto& port : loop.ports) MHD_run(port->daemon.get());
    try {
      loop.handler->Flush();
    } catch (...) {
      utils::log::Error("http: the handler threw while answering later");
    }
  }
  // Gone on this thread, the one its handles belong to: a request it still
  // keeps is answered (500) as it goes, and libmicrohttpd refuses to stop
  // with a connection suspended.
  loop.handler.reset();
}

// The loop with the fewest connections.
Loop& Quietest(State& state) {
  Loop* quietest = state.loops.front().get();
  for (const auto& loop : state.loops) {
    if (loop->connections.load(std::memory_order_relaxed) <
        quietest->connections.load(std::memory_order_relaxed)) {
      quietest = loop.get();
    }
  }
  return *quietest;
}

void Poll(State& state, Listener& listener, bool polled) {
  if (listener.polled == polled) return;
  epoll_event event{};
  event.events = polled ? static_cast<uint32_t>(EPOLLIN) : 0u;
  event.data.ptr = &listener;
  ::epoll_ctl(state.acceptor.epoll.get(), EPOLL_CTL_MOD, listener.fd.get(),
              &event);
  listener.polled = polled;
}

// Takes what waits on `listener` up to its limit, each connection to the
// quietest loop. False when the process is out of descriptors or memory,
// said unless `quiet`.
bool AcceptAll(State& state, Listener& listener, bool quiet) {
  const unsigned limit = state.options.connection_limit;
  while (listener.connections.load(std::memory_order_acquire) < limit) {
    Incoming connection;
    connection.listener = listener.index;
    connection.length = sizeof connection.address;
    connection.fd.reset(::accept4(
        listener.fd.get(), reinterpret_cast<sockaddr*>(&connection.address),
        &connection.length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection.fd) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINVAL) {
        return true;
      }
      // Any other failure is that of one connection (accept passes on its
      // network's errors), but for want of descriptors or memory.
      if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS &&
          errno != ENOMEM) {
        continue;
      }
      if (!quiet) {
        utils::log::Error("http: cannot accept a connection on " +
                          listener.name + ": " + std::strerror(errno));
      }
      return false;
    }
    Loop& loop = Quietest(state);
    loop.connections.fetch_add(1, std::memory_order_relaxed);
    listener.connections.fetch_add(1, std::memory_order_acq_rel);
    {
      std::lock_guard lock(loop.incoming_mutex);
      loop.incoming.push_back(std::move(connection));
    }
    loop.Wake();
  }
  return true;
}

// The acceptor's thread. A listener at its limit is left unpolled, its
// clients waiting in the backlog, until one of its connections closes.
void RunAcceptor(State& state) {
  epoll_event events[8];
  // Out of descriptors or memory: the backlog waits a while rather than
  // be read in a busy loop.
  bool starved = false;
  while (!state.acceptor.stop.load(std::memory_order_acquire)) {
    if (starved) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int ready =
        ::epoll_wait(state.acceptor.epoll.get(), events, 8, starved ? 0 : -1);
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == &state.acceptor) state.acceptor.Drained();
    }
    bool short_of = false;
    for (auto& listener : state.listeners) {
      short_of = !AcceptAll(state, *listener, starved) || short_of;
      Poll(state, *listener,
           listener->connections.load(std::memory_order_acquire) <
               state.options.connection_limit);
    }
    starved = short_of;
  }
}

utils::Result<std::unique_ptr<Loop>> NewLoop(State& state,
                                             const LoopHandlerFactory& make) {
  auto loop = std::make_unique<Loop>();
  loop->state = &state;
  if (!loop->Ready()) {
    return std::unexpected(
        utils::PosixError("cannot start the HTTP server", errno));
  }
  loop->handler = make();
  if (!loop->handler) {
    return std::unexpected(
        utils::ErrorValue{"a worker thread's handler could not be made"});
  }
  for (const auto& listener : state.listeners) {
    TARN_RETURN_IF_ERROR(StartDaemon(*loop, *listener));
  }
  return loop;
}

// Answers every request at once with a plain handler.
class Immediate : public LoopHandler {
 public:
  explicit Immediate(std::shared_ptr<const Handler> handler)
      : handler_(std::move(handler)) {}
  void Handle(Reply reply) override {
    reply.Answer((*handler_)(reply.request()));
  }

 private:
  std::shared_ptr<const Handler> handler_;
};

// The key's bytes wiped however Start ends: libmicrohttpd has read them
// by then.
struct WipeKey {
  std::optional<std::string>& key;
  ~WipeKey() {
    if (key) OPENSSL_cleanse(key->data(), key->size());
    key.reset();
  }
};

}  // namespace

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() = default;

utils::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options,
                                                     Handler handler,
                                                     AccessLog* log,
                                                     Metrics* metrics) {
  if (!handler) {
    return std::unexpected(
        utils::ErrorValue{"the HTTP server needs a handler"});
  }
  auto shared = std::make_shared<const Handler>(std::move(handler));
  return Start(
      std::move(options),
      [shared]() -> std::unique_ptr<LoopHandler> {
        return std::make_unique<Immediate>(shared);
      },
      log, metrics);
}

utils::Result<std::unique_ptr<Server>> Server::Start(
    ServerOptions options, LoopHandlerFactory handlers, AccessLog* log,
    Metrics* metrics) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  WipeKey wipe{state->options.tls_key_pem};
  const ServerOptions& o = state->options;
  if (!handlers) {
    return std::unexpected(
        utils::ErrorValue{"the HTTP server needs a handler"});
  }
  if (o.listen.empty()) {
    return std::unexpected(utils::ErrorValue{"no address to listen on"});
  }
  if (o.tls_cert_pem.has_value() != o.tls_key_pem.has_value()) {
    return std::unexpected(utils::ErrorValue{
        "TLS needs both a certificate and its key, or neither"});
  }
  if (o.tls_cert_pem && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    return std::unexpected(
        utils::ErrorValue{"this libmicrohttpd was built without TLS"});
  }
  // Writing to a closed connection must not kill the process.
  if (MHD_is_feature_supported(MHD_FEATURE_AUTOSUPPRESS_SIGPIPE) != MHD_YES) {
    return std::unexpected(
        utils::ErrorValue{"this libmicrohttpd lets SIGPIPE through"});
  }
  std::vector<ListenAddress> addresses;
  for (const std::string& text : o.listen) {
    TARN_ASSIGN_OR_RETURN(ListenAddress address, ParseListen(text));
    addresses.push_back(std::move(address));
  }
  state->log = log;
  state->metrics = metrics;
  if (!state->acceptor.Ready()) {
    return std::unexpected(
        utils::PosixError("cannot start the HTTP server", errno));
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    TARN_ASSIGN_OR_RETURN(auto listener, Listen(addresses[i], o.listen[i], i));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = listener.get();
    if (::epoll_ctl(state->acceptor.epoll.get(), EPOLL_CTL_ADD,
                    listener->fd.get(), &event) != 0) {
      return std::unexpected(
          utils::PosixError("cannot listen on " + o.listen[i], errno));
    }
    state->listeners.push_back(std::move(listener));
  }
  for (unsigned i = 0; i < std::max(o.threads, 1u); ++i) {
    TARN_ASSIGN_OR_RETURN(auto loop, NewLoop(*state, handlers));
    state->loops.push_back(std::move(loop));
  }
  // Only once every daemon is up: a failure above leaves no thread behind.
  for (auto& loop : state->loops) {
    Loop* running = loop.get();
    running->thread = std::thread([running] { Run(*running); });
  }
  State* accepting = state.get();
  state->acceptor.thread =
      std::thread([accepting] { RunAcceptor(*accepting); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::vector<uint16_t> Server::Ports() const {
  std::vector<uint16_t> ports;
  for (const auto& listener : state_->listeners) {
    ports.push_back(listener->port);
  }
  return ports;
}

bool Server::Drain(std::chrono::milliseconds grace) {
  State& state = *state_;
  state.draining = true;
  const auto deadline = Clock::now() + grace;
  state.acceptor.Stop();
  // Refuses what would otherwise wait in the backlog.
  for (auto& listener : state.listeners) {
    ::shutdown(listener->fd.get(), SHUT_RDWR);
  }
  while (state.in_flight.load() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool clean = state.in_flight.load() == 0;
  state.loops.clear();
  return clean;
}

}  // namespace tarn::http
