// A loop: a thread of its own polling a libmicrohttpd daemon per
// listening address, and its handler.

#include <algorithm>
#include <cerrno>

#include "tarn_machine_registryd/http_internal.h"
#include "utils/log/logger.h"

namespace tarn::http {
namespace {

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

}  // namespace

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
