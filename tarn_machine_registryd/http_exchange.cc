// The exchange: libmicrohttpd's callbacks for one request, from its
// request line to its answer (sent by http_answer.cc), and the request's
// handle.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <utility>

#include "tarn_machine_registryd/http_framing.h"
#include "tarn_machine_registryd/http_internal.h"
#include "utils/log/logger.h"

namespace tarn::http {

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

bool PastDeadline(const State& state, const Exchange& exchange) {
  return Clock::now() - exchange.deadline >
         std::chrono::seconds(state.options.request_deadline_seconds);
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
  return AddressText(info->client_addr);
}

// The first call, once the headers are in: a Content-Length over the limit
// is refused here, before any of the body is read.
Response BodyTooLarge(const State& state) {
  return ErrorResponse(
      413, "body_too_large",
      "the body is over " + std::to_string(state.options.max_body) + " bytes");
}

Response Busy() {
  Response response = ErrorResponse(
      503, "server_busy",
      "the daemon holds as many request bodies as it may; try again shortly");
  response.headers.emplace_back("Retry-After", "1");
  return response;
}

// `bytes` more of the server's body budget for `exchange`, unless that
// would pass it.
bool Reserve(State& state, Exchange& exchange, size_t bytes) {
  const size_t budget = state.options.max_body_memory;
  size_t held = state.body_bytes.load(std::memory_order_relaxed);
  do {
    if (held > budget || bytes > budget - held) return false;
  } while (!state.body_bytes.compare_exchange_weak(held, held + bytes,
                                                   std::memory_order_relaxed));
  exchange.reserved += bytes;
  return true;
}

// The handler's word on the head; what a throw said reaches no one.
std::optional<Response> AdmitHead(Loop& loop, Exchange& exchange) {
  try {
    return loop.handler->Admit(exchange.request);
  } catch (...) {
    utils::log::Error("http: the handler threw on a request's head, request",
                      exchange.request.request_id);
    return ErrorResponse(500, "internal", "internal error");
  }
}

MHD_Result Begin(Loop& loop, MHD_Connection* connection, Exchange& exchange,
                 const char* method, const char* version) {
  State& state = *loop.state;
  exchange.started = true;
  state.in_flight.fetch_add(1, std::memory_order_relaxed);
  std::optional<std::string> id = NewRequestId();
  if (!id) return MHD_NO;
  if (exchange.link != nullptr) exchange.link->in_head = false;
  Request& request = exchange.request;
  request.request_id = std::move(*id);
  request.method = method;
  request.remote = RemoteAddress(connection);
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &CollectHeader,
                              &request.headers);
  if (auto refused = CheckFraming(request.method, version, request.path,
                                  request.query, request.headers)) {
    return Answer(state, connection, exchange, std::move(*refused));
  }
  if (PastDeadline(state, exchange)) {
    return Answer(state, connection, exchange,
                  ErrorResponse(408, "request_timeout",
                                "the request's headers came too slowly"));
  }
  uint64_t declared = 0;
  if (const auto length = request.Header("content-length")) {
    const auto [end, ec] = std::from_chars(
        length->data(), length->data() + length->size(), declared);
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && declared > state.options.max_body)) {
      return Answer(state, connection, exchange, BodyTooLarge(state));
    }
    if (ec != std::errc()) declared = 0;
  }
  // Judged on the head, then held to the budget: a body refused here is
  // never read, and no 100 Continue goes out for it.
  std::optional<Response> refused = AdmitHead(loop, exchange);
  if (!refused && declared != 0 && !Reserve(state, exchange, declared)) {
    refused = Busy();
  }
  if (refused) {
    // The body's bytes, if the client sends them all the same, must not
    // be read as its next request: libmicrohttpd 0.9.75 closes such a
    // connection itself, said here so that no other version keeps it.
    if (declared != 0 || request.Header("transfer-encoding")) {
      refused->headers.emplace_back("Connection", "close");
    }
    return Answer(state, connection, exchange, std::move(*refused));
  }
  // In one piece of the size reserved, not grown by doubling.
  request.body.reserve(declared);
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
  // Held is what the body's buffer takes: a chunked body's grows by
  // doubling, each step reserved first; a Content-Length's was made whole.
  const size_t needed = body.size() + *size;
  if (needed > body.capacity()) {
    const size_t grown =
        std::min(std::max(needed, 2 * body.capacity()), state.options.max_body);
    if (grown > exchange.reserved &&
        !Reserve(state, exchange, grown - exchange.reserved)) {
      std::string().swap(body);
      return Cut(state, connection, exchange, Busy());
    }
    body.reserve(grown);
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

}  // namespace

void* OnRequestLine(void*, const char* uri,
                    MHD_Connection* connection) noexcept {
  try {
    auto exchange = std::make_unique<Exchange>();
    exchange->start = exchange->deadline = Clock::now();
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr && info->socket_context != nullptr) {
      auto& link = *static_cast<Connection*>(info->socket_context);
      // The first bytes may be read before the loop hears of them.
      if (!link.heard) Heard(link);
      exchange->deadline = link.since;
      exchange->link = &link;
      link.exchange = exchange.get();
    }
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
                     const char* method, const char* version, const char* data,
                     size_t* size, void** context) noexcept {
  auto& loop = *static_cast<Loop*>(cls);
  State& state = *loop.state;
  auto* exchange = static_cast<Exchange*>(*context);
  if (exchange == nullptr) return MHD_NO;
  try {
    if (!exchange->started) {
      return Begin(loop, connection, *exchange, method, version);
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
  // Made by OnRequestLine; its one owner from here, and freed here.
  std::unique_ptr<Exchange> exchange(
      static_cast<Exchange*>(std::exchange(*context, nullptr)));
  if (exchange == nullptr) return;
  // A connection kept alive: its next request's time runs from here.
  if (exchange->link != nullptr) {
    exchange->link->in_head = true;
    exchange->link->since = Clock::now();
  }
  const bool started = exchange->started;
  const size_t reserved = exchange->reserved;
  exchange.reset();
  state.body_bytes.fetch_sub(reserved, std::memory_order_relaxed);
  if (reserved != 0) state.bodies_freed.store(true, std::memory_order_relaxed);
  const bool quiet =
      started && state.in_flight.fetch_sub(1, std::memory_order_relaxed) == 1;
  if (quiet && state.bodies_freed.exchange(false, std::memory_order_relaxed)) {
    state.trimmer.Owe();
  }
}

void Trimmer::Run() {
  std::unique_lock lock(mutex);
  while (!stop) {
    wake.wait(lock, [this] { return owed || stop; });
    owed = false;
    // A second with no new word: the burst is over.
    if (wake.wait_for(lock, std::chrono::seconds(1),
                      [this] { return owed || stop; })) {
      continue;
    }
    lock.unlock();
    ::malloc_trim(0);
    lock.lock();
  }
}

}  // namespace tarn::http
