// A loop: a thread of its own polling a libmicrohttpd daemon per
// listening address, and its handler.

#include <linux/tcp.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <utility>

#include "tarn_machine_registryd/http_internal.h"
#include "utils/log/logger.h"

namespace tarn::http {
namespace {

// How often a loop looks for heads past the deadline, and says what it
// counted.
constexpr auto kSweep = std::chrono::milliseconds(250);

// A connection the acceptor counted for `port` and `client` is gone
// (closed, or never taken by its daemon).
void Uncount(Port& port, const std::string& client) {
  State& state = *port.loop->state;
  state.clients.Leave(client);
  port.loop->connections.fetch_sub(1, std::memory_order_relaxed);
  const unsigned before =
      port.listener->connections.fetch_sub(1, std::memory_order_acq_rel);
  // The acceptor stopped taking connections at the limit.
  if (before >= state.options.connection_limit) state.acceptor.Wake();
}

// Counts the connections of each loop, address and client until they
// close.
void OnConnection(void* cls, MHD_Connection*, void** socket_context,
                  MHD_ConnectionNotificationCode code) noexcept {
  auto& port = *static_cast<Port*>(cls);
  Loop& loop = *port.loop;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    loop.started = true;
    *socket_context = loop.adding;
    return;
  }
  auto* connection = static_cast<Connection*>(*socket_context);
  if (connection == nullptr) return;
  *socket_context = nullptr;
  if (connection->exchange != nullptr) connection->exchange->link = nullptr;
  Uncount(port, connection->client);
  loop.open.erase(connection->self);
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
    extra.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                     const_cast<char*>(options.tls_priorities.c_str())});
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
  const State& state = *loop.state;
  if (!loop.open.empty() || state.cut_short.Pending() ||
      state.over_cap.Pending()) {
    const auto until = std::chrono::ceil<std::chrono::milliseconds>(
        loop.next_sweep - Clock::now());
    const int sweep = static_cast<int>(std::max<long>(until.count(), 0));
    if (wait < 0 || sweep < wait) wait = sweep;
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
  for (Incoming& incoming : taken) {
    Port& port = *loop.ports[incoming.listener];
    Connection& connection = loop.open.emplace_back();
    connection.self = std::prev(loop.open.end());
    connection.client = std::move(incoming.client);
    connection.fd = incoming.fd.get();
    loop.started = false;
    loop.adding = &connection;
    // libmicrohttpd closes the socket whatever it answers; of one it took,
    // OnConnection hears the close.
    (void)MHD_add_connection(
        port.daemon.get(), incoming.fd.release(),
        reinterpret_cast<const sockaddr*>(&incoming.address), incoming.length);
    loop.adding = nullptr;
    if (!loop.started) {
      Uncount(port, connection.client);
      loop.open.erase(connection.self);
    }
  }
}

// Whether the first byte of `connection` has come, and when, as the
// kernel counts: libmicrohttpd reads the socket, and a byte it took before
// the loop looked leaves nothing for the loop to see.
void LookForFirstByte(Connection& connection, Clock::time_point now) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(connection.fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) +
                   sizeof info.tcpi_bytes_received) {
    Heard(connection);  // the deadline from now rather than never
    return;
  }
  if (info.tcpi_bytes_received == 0) return;
  connection.heard = true;
  // Since the last sweep, at most.
  const auto ago = std::min<std::chrono::milliseconds>(
      std::chrono::milliseconds(info.tcpi_last_data_recv), kSweep);
  connection.since = now - ago;
}

// Cuts the heads past the deadline, and says what was counted.
void Sweep(Loop& loop) {
  const auto now = Clock::now();
  if (now < loop.next_sweep) return;
  loop.next_sweep = now + kSweep;
  State& state = *loop.state;
  const auto deadline =
      std::chrono::seconds(state.options.request_deadline_seconds);
  for (Connection& connection : loop.open) {
    if (!connection.heard) LookForFirstByte(connection, now);
    if (connection.heard && connection.in_head && !connection.cut &&
        now - connection.since > deadline) {
      CutHead(state, connection);
    }
  }
  state.cut_short.Flush(now);
  state.over_cap.Flush(now);
}

}  // namespace

void Heard(Connection& connection) {
  connection.heard = true;
  connection.since = Clock::now();
}

void CountedMessage::Flush(Clock::time_point now) {
  unsigned long count = 0;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (count_ == 0 || now - said_ < std::chrono::seconds(1)) return;
    count = std::exchange(count_, 0);
    text = std::move(text_);
    said_ = now;
    pending_.store(false, std::memory_order_relaxed);
  }
  utils::log::Error("http: " + text + " (" + std::to_string(count) +
                    " in the last second)");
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
    Sweep(loop);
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

}  // namespace tarn::http
