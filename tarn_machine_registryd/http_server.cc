// The server as its callers see it: the request's and the answer's
// helpers, the listen addresses, and Start and Drain over the acceptor and
// the loops.

#include "tarn_machine_registryd/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <system_error>
#include <utility>

#include "tarn_machine_registryd/http_internal.h"
#include "utils/base/json_string.h"
#include "utils/log/logger.h"

namespace tarn::http {

// The match is exact: "X-Custom" finds nothing where "x-custom" does. The view points into
// `headers`, so it must not outlive the request or a change to that list.
std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The object is put together by hand: the literals carry no quotes around the two values, because
// AppendJsonString writes them along with the escapes. The other fields keep Response's defaults,
// so such an answer is logged with route and token "-".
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

// `address` must point to the whole structure of its family, as the cast reads past the sockaddr
// itself. Any family but the two below leaves the "-" in place. An IPv4 address mapped into IPv6
// keeps its IPv6 form here; ClientKeyOf folds it.
std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "-";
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

std::string ClientKeyOf(std::string_view address) {
  const std::string text(address);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  char shown[INET6_ADDRSTRLEN] = "";
  // Must come before the lower half is zeroed: every mapped address starts with eight zero bytes,
  // so all IPv4 clients would otherwise share the one key "::/64".
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], shown, sizeof shown);
    return shown;
  }
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  ::inet_ntop(AF_INET6, &v6, shown, sizeof shown);
  return std::string(shown) + "/64";
}

// Splits the text into address and port, then checks each. Errors carry the whole text as context,
// so that one bad entry among several can be told apart.
utils::Result<ListenAddress> ParseListen(std::string_view text) {
  const std::string context = "listen address \"" + std::string(text) + "\"";
  ListenAddress parsed;
  std::string_view port;
  if (text.starts_with('[')) {
    // In "[::1]:8420" `close` is 4: the address is the 3 characters from 1, "::1", and the port
    // starts at 6.
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) {
      return std::unexpected(
          utils::ContextError(context, "expected [IPv6 address]:port"));
    }
    parsed.ipv6 = true;
    parsed.address = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    // The last colon, so that an IPv6 address without brackets still splits: "::1:8420" gives the
    // address "::1", whose own colons then earn the message about brackets rather than a puzzling
    // one about the port.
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
  // from_chars stops at the first character that is no digit, so `end` must be the end of the
  // text: "80x" is refused. Five digits are the most a port needs; "70000" passes that test and
  // fails the range, and "000080" fails on its length alone.
  if (port.empty() || port.size() > 5 || ec != std::errc() ||
      end != port.data() + port.size() || value > 65535) {
    return std::unexpected(
        utils::ContextError(context, "the port is not a number 0-65535"));
  }
  parsed.port = static_cast<uint16_t>(value);
  // Only the verdict of inet_pton counts, the bytes are not used. The buffer has the size of the
  // larger family. An empty address, as in ":8420", is refused here too.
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

// `cls` must be the server's State. A message longer than the buffer is cut to 511 characters.
void OnMhdMessage(void* cls, const char* format, va_list args) noexcept {
  auto& state = *static_cast<State*>(cls);
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  std::string text;
  for (const char* c = buffer; *c != '\0'; ++c) {
    // Line ends, other control characters and anything outside ASCII are left out, so that one
    // message stays one line of the log.
    if (*c >= 0x20 && *c < 0x7f) text += *c;
  }
  // What is thrown in here is dropped: let out of a noexcept function, it would end the process.
  try {
    // What a client that hangs up mid-request makes libmicrohttpd say,
    // once per request: counted, said once a second.
    static constexpr std::string_view kCutShort[] = {
        "Connection was closed by remote side with incomplete request",
        "The connection was forcibly closed by remote peer",
        "Connection socket is closed when reading request",
    };
    for (std::string_view cut : kCutShort) {
      if (text.starts_with(cut)) {
        state.cut_short.Note(std::move(text));
        return;
      }
    }
    utils::log::Error("http:", text);
    std::lock_guard lock(state.message_mutex);
    // While `collecting` is set, messages are also gathered, joined by spaces. Both fields are
    // used under the mutex.
    if (state.collecting) {
      if (!state.start_messages.empty()) state.start_messages += ' ';
      state.start_messages += text;
    }
  } catch (...) {
  }
}

namespace {

// Answers every request at once with a plain handler.
class Immediate : public LoopHandler {
 public:
  // Each loop has its own Immediate, but all share one Handler, which is why that must bear calls
  // from several threads at once.
  explicit Immediate(std::shared_ptr<const Handler> handler)
      : handler_(std::move(handler)) {}
  // The answer is given before returning, so nothing is kept and the empty Flush of the base class
  // is enough. If the handler throws, `reply` is left unanswered.
  void Handle(Reply reply) override {
    reply.Answer((*handler_)(reply.request()));
  }

 private:
  std::shared_ptr<const Handler> handler_;
};

// The key's bytes wiped however Start ends: libmicrohttpd has read them
// by then.
struct WipeKey {
  // A reference into the State's options, so the State must still exist when this ends.
  // OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is about to
  // be freed.
  std::optional<std::string>& key;
  ~WipeKey() {
    if (key) OPENSSL_cleanse(key->data(), key->size());
    key.reset();
  }
};

}  // namespace

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defaulted here because the header only declares State, and unique_ptr needs the whole type to
// delete it. The end of the State stops the threads.
Server::~Server() = default;

utils::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options,
                                                     Handler handler,
                                                     AccessLog* log,
                                                     Metrics* metrics) {
  // Checked before wrapping: the factory made below is never empty, so the other Start could not
  // notice an empty handler.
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

// Goes from what is cheap to undo to what is not: options are checked first, then sockets opened,
// then loops built, and threads started last. Each early return destroys `state` and with it
// whatever was made so far.
utils::Result<std::unique_ptr<Server>> Server::Start(
    ServerOptions options, LoopHandlerFactory handlers, AccessLog* log,
    Metrics* metrics) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  // Declared after `state`, so it is destroyed first when Start fails. When Start succeeds, the
  // State has moved to the Server by pointer only, and the reference still holds.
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
  // All are parsed before any is opened, so a mistake in the last one binds no port.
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
    // The Listener itself stays where it is when its unique_ptr moves into the vector, so this
    // pointer holds as long as `listeners` keeps it.
    event.data.ptr = listener.get();
    if (::epoll_ctl(state->acceptor.epoll.get(), EPOLL_CTL_ADD,
                    listener->fd.get(), &event) != 0) {
      return std::unexpected(
          utils::PosixError("cannot listen on " + o.listen[i], errno));
    }
    state->listeners.push_back(std::move(listener));
  }
  // Zero threads are taken as one.
  for (unsigned i = 0; i < std::max(o.threads, 1u); ++i) {
    TARN_ASSIGN_OR_RETURN(auto loop, NewLoop(*state, handlers));
    state->loops.push_back(std::move(loop));
  }
  // Only once every daemon is up: a failure above leaves no thread behind.
  // One that cannot be made (a tasks limit) is an error, and the State's
  // end stops those made before it.
  try {
    for (auto& loop : state->loops) {
      Loop* running = loop.get();
      running->thread = std::thread([running] { Run(*running); });
    }
    Trimmer& trimmer = state->trimmer;
    trimmer.thread = std::thread([&trimmer] { trimmer.Run(); });
    // The plain pointer stays right after `state` is moved into the Server, as only the unique_ptr
    // moves. The acceptor comes last, once the loops' threads have been started.
    State* accepting = state.get();
    state->acceptor.thread =
        std::thread([accepting] { RunAcceptor(*accepting); });
  } catch (const std::system_error& e) {
    return std::unexpected(utils::PosixError(
        "cannot start the HTTP server's threads", e.code().value()));
  }
  // The constructor is private, which make_unique cannot reach.
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::vector<uint16_t> Server::Ports() const {
  std::vector<uint16_t> ports;
  for (const auto& listener : state_->listeners) {
    ports.push_back(listener->port);
  }
  return ports;
}

// With nothing in flight it does not wait, whatever the grace. Otherwise it looks every 5 ms, so
// it may return that much after the last request ends or the deadline passes.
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
  // Read before the loops are destroyed, as they take the remaining requests with them and the
  // count would no longer tell whether any was cut.
  const bool clean = state.in_flight.load() == 0;
  state.loops.clear();
  return clean;
}

}  // namespace tarn::http
