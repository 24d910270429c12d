#ifndef TARN_MACHINE_REGISTRYD_HTTP_INTERNAL_H_
#define TARN_MACHINE_REGISTRYD_HTTP_INTERNAL_H_

// The HTTP server's own state, shared by the files that make it: the
// acceptor (http_acceptor.cc) hands connections to the loops
// (http_loop.cc), each running libmicrohttpd daemons whose callbacks for
// one request, and the request's handle, are the exchange's
// (http_exchange.cc); the answer goes out through http_answer.cc.

#include <microhttpd.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tarn_machine_registryd/http_server.h"
#include "utils/base/scoped.h"

namespace tarn::http {

using Clock = std::chrono::steady_clock;

struct Loop;

// One connection a loop's daemon took, until it closes: its client's
// address (counted against the cap per client) and when the request it is
// reading began, for the deadline on its request line and headers.
struct Connection {
  std::string client;  // the address's bytes, the key of the cap
  int fd = -1;         // libmicrohttpd's; written to only to cut its head
  Exchange* exchange = nullptr;  // a request whose line is in
  bool heard = false;            // its first byte came
  bool in_head = true;           // the headers of its request not all in yet
  bool cut = false;              // its head came too slowly, the socket is shut
  // The deadline's start: the first byte, or the end of the answer before.
  Clock::time_point since;
  std::list<Connection>::iterator self;  // in its loop's `open`
};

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
  Clock::time_point start;     // its request line, for its time in the log
  Clock::time_point deadline;  // from: its connection's `since`
  Connection* link = nullptr;  // the connection reading it, if any
  std::shared_ptr<ReplyState> shared = std::make_shared<ReplyState>();
  Request& request = shared->request;
  Response answer;
  bool started = false;  // counted in flight
  size_t reserved = 0;   // of the server's body budget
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
  ~Exchange() {
    shared->exchange = nullptr;
    if (link != nullptr) link->exchange = nullptr;
  }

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

// Gives back to the system what glibc's heaps keep of a burst of bodies
// once the server has been quiet for a while: malloc_trim walks every heap,
// too long to do on a loop or after each request.
struct Trimmer {
  std::mutex mutex;
  std::condition_variable wake;
  bool owed = false;  // bodies freed since the last trim
  bool stop = false;
  std::thread thread;

  void Owe() {
    {
      std::lock_guard lock(mutex);
      owed = true;
    }
    wake.notify_one();
  }
  // The trimmer's thread, until Stop.
  void Run();
  void Stop() {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_one();
    thread.join();
  }
  ~Trimmer() { Stop(); }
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
  std::string client;  // counted in the State's `clients`
};

// The connections open from each client address, over every listener.
class ClientCounts {
 public:
  // Counts one more from `client` unless it already has `limit`.
  bool Admit(const std::string& client, unsigned limit) {
    std::lock_guard lock(mutex_);
    unsigned& count = counts_[client];
    if (count >= limit) return false;
    ++count;
    return true;
  }
  void Leave(const std::string& client) {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(client);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, unsigned> counts_;
};

// A message that may come thousands of times a second, said at most once
// a second with how many times it came since it was last said.
class CountedMessage {
 public:
  void Note(std::string text) {
    std::lock_guard lock(mutex_);
    ++count_;
    text_ = std::move(text);
    pending_.store(true, std::memory_order_relaxed);
  }
  bool Pending() const { return pending_.load(std::memory_order_relaxed); }
  // Says it, if a second has passed since it was last said.
  void Flush(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::atomic<bool> pending_{false};
  unsigned long count_ = 0;
  std::string text_;
  Clock::time_point said_{};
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
  unsigned resumed = 0;            // connections resumed since the last wait
  bool started = false;            // by the last MHD_add_connection
  std::list<Connection> open;      // taken by a daemon, not yet closed
  Connection* adding = nullptr;    // by the MHD_add_connection under way
  Clock::time_point next_sweep{};  // for heads past the deadline

  ~Loop() {
    Stop();
    // Before the daemons, which refuse to stop with a connection suspended.
    // Run lets it go on its own thread; here only where it never ran, with
    // no handle given out.
    handler.reset();
    ports.clear();
  }
};

struct Server::State {
  ServerOptions options;
  AccessLog* log = nullptr;
  Metrics* metrics = nullptr;
  std::atomic<long> in_flight{0};
  std::atomic<size_t> body_bytes{0};      // reserved of options.max_body_memory
  std::atomic<bool> bodies_freed{false};  // since the trimmer was told
  Trimmer trimmer;
  std::atomic<bool> draining{false};
  std::mutex message_mutex;
  bool collecting = false;     // while a daemon starts
  std::string start_messages;  // what libmicrohttpd said meanwhile
  std::vector<std::unique_ptr<Listener>> listeners;
  ClientCounts clients;
  // Requests their clients left unfinished; connections over the cap.
  CountedMessage cut_short, over_cap;
  Waker acceptor;
  std::vector<std::unique_ptr<Loop>> loops;

  ~State() {
    acceptor.Stop();  // first: it hands connections to the loops
    loops.clear();    // whose connections, closing, still wake it
  }
};

using State = Server::State;

// An IPv4 or IPv6 socket address as numeric text, "-" for any other.
std::string AddressText(const sockaddr* address);

// --- the exchange: libmicrohttpd's callbacks for one request ---

// Called with the request line, before libmicrohttpd splits or decodes
// it: the only place the path and the query are seen as sent.
void* OnRequestLine(void* cls, const char* uri, MHD_Connection*) noexcept;
// Each call for a request: its headers, each piece of its body, its end.
MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                     const char* method, const char* version, const char* data,
                     size_t* size, void** context) noexcept;
// libmicrohttpd's last word on a request: its exchange goes.
void OnCompleted(void* cls, MHD_Connection*, void** context,
                 MHD_RequestTerminationCode) noexcept;

// --- the answer (http_answer.cc) ---

// Queues `response` as the exchange's answer, then logs and counts it; an
// answer the handler made that cannot be sent goes as a 500.
MHD_Result Answer(State& state, MHD_Connection* connection, Exchange& exchange,
                  Response response);
// An answer in the middle of a request's body: its deadline passed, or a
// stream without a length went over the limit, and reading the rest could
// last for ever. libmicrohttpd cannot answer before the body's end, so on
// a plain connection the answer is written to the socket here; on TLS the
// connection is only closed. Either way libmicrohttpd closes it on MHD_NO,
// which this returns.
MHD_Result Cut(State& state, MHD_Connection* connection, Exchange& exchange,
               Response answer);
// A connection whose request line or headers are still arriving past the
// deadline: on a plain connection 408 is written to its socket; either way
// the socket is shut, and libmicrohttpd closes it as it reads the end.
void CutHead(State& state, Connection& connection);

// 16 lowercase hex digits, random; nothing when the generator fails.
std::optional<std::string> NewRequestId();

// --- the server (http_server.cc) ---

// libmicrohttpd's own messages, into the error log with anything outside
// printable ASCII dropped; those said while a daemon starts are kept for
// Start's error. `cls` is the server's State.
void OnMhdMessage(void* cls, const char* format, va_list args) noexcept;

// --- the loops ---

// A loop with a daemon per listener, not yet running.
utils::Result<std::unique_ptr<Loop>> NewLoop(State& state,
                                             const LoopHandlerFactory& make);
// The loop's thread, until it is told to stop.
void Run(Loop& loop);

// The connection's first byte came: its request's time runs from now.
void Heard(Connection& connection);

// --- the acceptor ---

// A socket bound to `address` and listening; `name` as the user wrote it.
utils::Result<std::unique_ptr<Listener>> Listen(const ListenAddress& address,
                                                const std::string& name,
                                                size_t index);
// The acceptor's thread, until it is told to stop.
void RunAcceptor(State& state);

}  // namespace tarn::http

#endif  // TARN_MACHINE_REGISTRYD_HTTP_INTERNAL_H_
