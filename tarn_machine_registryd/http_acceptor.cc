// The acceptor: one thread taking the connections of every listening
// address, each to the loop with the fewest.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "tarn_machine_registryd/http_internal.h"
#include "utils/log/logger.h"

namespace tarn::http {
namespace {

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

}  // namespace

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

namespace {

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

// The key a client's connections are counted under (ClientKeyOf).
std::string ClientKey(const sockaddr_storage& address) {
  return ClientKeyOf(AddressText(reinterpret_cast<const sockaddr*>(&address)));
}

// Takes what waits on `listener` up to its limit, each connection to the
// quietest loop; one whose client has its fill is closed at once. False when
// the process is out of descriptors or memory, said unless `quiet`.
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
    // Past its client's cap, closed as it goes.
    connection.client = ClientKey(connection.address);
    if (!state.clients.Admit(connection.client,
                             state.options.client_connection_limit)) {
      state.over_cap.Note(
          "connections closed at once, their client already having " +
          std::to_string(state.options.client_connection_limit));
      continue;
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

}  // namespace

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

}  // namespace tarn::http
