// open_loop PORT RATE SECONDS CONNECTIONS BODY_FILE EXPECT: offers
// POST /v1/check on 127.0.0.1:PORT at a fixed RATE a second for SECONDS,
// over CONNECTIONS keep-alive connections, and prints the latencies.
// wrk only runs closed loop (a new request when an answer comes) and
// Debian has no wrk2, so scripts/bench-registryd.sh measures latency at a
// given load with this instead.
//
// Request i is due at start + i / RATE; its latency runs from that time,
// not from when it was written, so a server (or this program) that falls
// behind shows the wait of the requests queued behind it, as wrk2 does.
// A request due while every connection waits for an answer queues here.
// The body is BODY_FILE, Content-Type application/json, and the bearer
// token is read from OPEN_LOOP_TOKEN (never from the command line, where
// ps would show it). An answer counts as good when its status is 200 and
// its body holds EXPECT.
//
// Prints one line of "name value" pairs: requests due, sent, good, bad,
// lost (their connection closed), unanswered (lost, or still queued or
// under way 10 s after the last was due), the rate of answers and p50 p90
// p99 p999 max in microseconds. Exits 0 when every request due got a good
// answer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "utils/base/scoped.h"

namespace {

using Nanos = int64_t;

Nanos Now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<Nanos>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Connection {
  utils::ScopedFd fd;
  bool busy = false;
  Nanos due = 0;         // of the request under way
  std::string unsent;    // what write() has not taken yet
  std::string received;  // of the answer under way
};

struct Totals {
  long sent = 0;
  long good = 0;
  long bad = 0;
  long lost = 0;  // connections closed under a request
  std::vector<Nanos> latencies;
};

utils::ScopedFd Connect(int port) {
  utils::ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address),
                sizeof address) != 0) {
    return utils::ScopedFd();
  }
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return fd;
}

// The length of the first whole answer in `data` (0 while it is still
// arriving) and its status. Content-Length framing only: what the daemon
// and nginx send for these answers.
size_t AnswerLength(const std::string& data, int& status) {
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  status = data.size() > 12 ? std::atoi(data.c_str() + 9) : 0;
  size_t body = 0;
  for (size_t at = data.find("\r\n"); at < end;
       at = data.find("\r\n", at + 2)) {
    static constexpr char kName[] = "content-length:";
    if (::strncasecmp(data.c_str() + at + 2, kName, sizeof kName - 1) == 0) {
      body =
          std::strtoul(data.c_str() + at + 2 + sizeof kName - 1, nullptr, 10);
    }
  }
  const size_t whole = end + 4 + body;
  return data.size() >= whole ? whole : 0;
}

// Writes what the connection has left to send; false when it is lost.
bool Flush(Connection& c) {
  while (!c.unsent.empty()) {
    const ssize_t n = ::write(c.fd.get(), c.unsent.data(), c.unsent.size());
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c.unsent.erase(0, static_cast<size_t>(n));
  }
  return true;
}

Nanos Percentile(const std::vector<Nanos>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<size_t>(p * static_cast<double>(sorted.size()));
  return sorted[std::min(at, sorted.size() - 1)];
}

// The offered load: its connections, the schedule and what came back.
class Load {
 public:
  Load(int port, std::string request, std::string expect, size_t connections)
      : port_(port),
        request_(std::move(request)),
        expect_(std::move(expect)),
        pool_(connections),
        events_(connections + 1) {}

  // The epoll set, the timer and every connection; false after saying why.
  bool Open() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    // epoll_wait's timeout is in milliseconds, too coarse for a schedule of
    // tens of microseconds: an absolute timer marks when the next one is
    // due.
    timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!epoll_ || !timer_) {
      std::perror("open_loop");
      return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = pool_.size();  // the timer
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, timer_.get(), &event);
    for (size_t i = 0; i < pool_.size(); ++i) {
      if (!Reopen(i)) return false;
    }
    return true;
  }

  // Offers `total` requests, one every `interval` ns; false when a
  // connection lost could not be made again.
  bool Run(long total, double interval) {
    total_ = total;
    totals_.latencies.reserve(static_cast<size_t>(total));
    start_ = Now() + 1000000;
    interval_ = interval;
    const Nanos deadline = Due(total) + 10 * Nanos{1000000000};
    while ((next_ < total_ || outstanding_ > 0) && Now() < deadline) {
      Dispatch();
      const int ready = ::epoll_wait(epoll_.get(), events_.data(),
                                     static_cast<int>(events_.size()), 100);
      for (int k = 0; k < ready; ++k) {
        if (!OnReady(events_[static_cast<size_t>(k)].data.u64)) return false;
      }
    }
    return true;
  }

  // The summary line; true when every request due got a good answer.
  bool Print() {
    const double took = static_cast<double>(Now() - start_) / 1e9;
    std::sort(totals_.latencies.begin(), totals_.latencies.end());
    auto us = [&](double p) {
      return std::to_string(Percentile(totals_.latencies, p) / 1000);
    };
    std::printf(
        "due %ld sent %ld good %ld bad %ld lost %ld unanswered %ld rate %.0f "
        "p50 %s p90 %s p99 %s p999 %s max %s\n",
        total_, totals_.sent, totals_.good, totals_.bad, totals_.lost,
        total_ - totals_.good - totals_.bad,
        static_cast<double>(totals_.good + totals_.bad) / took,
        us(0.50).c_str(), us(0.90).c_str(), us(0.99).c_str(), us(0.999).c_str(),
        us(1.0).c_str());
    return totals_.good == total_;
  }

 private:
  Nanos Due(long i) const {
    return start_ + static_cast<Nanos>(static_cast<double>(i) * interval_);
  }

  bool Reopen(size_t i) {
    pool_[i] = Connection();
    pool_[i].fd = Connect(port_);
    if (!pool_[i].fd) {
      std::perror("open_loop: connect");
      return false;
    }
    epoll_event e{};
    e.events = EPOLLIN | EPOLLOUT | EPOLLET;
    e.data.u64 = i;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pool_[i].fd.get(), &e);
    idle_.push_back(i);
    return true;
  }

  // Queues the requests now due, hands them to idle connections, and sets
  // the timer for the next.
  void Dispatch() {
    const Nanos now = Now();
    for (; next_ < total_ && Due(next_) <= now; ++next_) {
      queued_.push_back(Due(next_));
    }
    while (!queued_.empty() && !idle_.empty()) {
      Connection& c = pool_[idle_.back()];
      idle_.pop_back();
      c.busy = true;
      c.due = queued_.front();
      queued_.pop_front();
      c.unsent = request_;
      ++totals_.sent;
      ++outstanding_;
      Flush(c);
    }
    if (next_ < total_) {
      itimerspec at{};
      at.it_value.tv_sec = static_cast<time_t>(Due(next_) / 1000000000);
      at.it_value.tv_nsec = static_cast<long>(Due(next_) % 1000000000);
      ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &at, nullptr);
    }
  }

  // Reads what connection `i` (or the timer) has; false when a connection
  // lost could not be made again.
  bool OnReady(size_t i) {
    if (i == pool_.size()) {
      uint64_t expirations = 0;
      while (::read(timer_.get(), &expirations, sizeof expirations) > 0) {
      }
      return true;
    }
    Connection& c = pool_[i];
    bool lost = !Flush(c);
    for (;;) {
      const ssize_t n = ::read(c.fd.get(), buffer_, sizeof buffer_);
      if (n > 0) {
        c.received.append(buffer_, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) lost = true;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    int status = 0;
    const size_t length = c.busy ? AnswerLength(c.received, status) : 0;
    if (length > 0) {
      totals_.latencies.push_back(Now() - c.due);
      const bool good = status == 200 && c.received.substr(0, length).find(
                                             expect_) != std::string::npos;
      ++(good ? totals_.good : totals_.bad);
      c.received.erase(0, length);
      c.busy = false;
      --outstanding_;
      if (!lost) idle_.push_back(i);
    }
    if (!lost) return true;
    if (c.busy) {
      ++totals_.lost;
      --outstanding_;
    }
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
    std::erase(idle_, i);
    return Reopen(i);
  }

  const int port_;
  const std::string request_;
  const std::string expect_;
  utils::ScopedFd epoll_;
  utils::ScopedFd timer_;
  std::vector<Connection> pool_;
  std::vector<size_t> idle_;
  std::vector<epoll_event> events_;
  std::deque<Nanos> queued_;  // due times of requests no connection took yet
  Totals totals_;
  Nanos start_ = 0;
  double interval_ = 0;
  long total_ = 0;
  long next_ = 0;
  long outstanding_ = 0;
  char buffer_[65536];
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: open_loop PORT RATE SECONDS CONNECTIONS BODY_FILE "
                 "EXPECT\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const double rate = std::atof(argv[2]);
  const double seconds = std::atof(argv[3]);
  const auto connections = static_cast<size_t>(std::atoi(argv[4]));
  std::ifstream body_file(argv[5], std::ios::binary);
  std::stringstream body;
  body << body_file.rdbuf();
  const char* token = std::getenv("OPEN_LOOP_TOKEN");
  if (port <= 0 || rate <= 0 || seconds <= 0 || connections == 0 ||
      !body_file) {
    std::fprintf(stderr, "open_loop: bad arguments\n");
    return 2;
  }
  std::string request =
      "POST /v1/check HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\n";
  if (token) request += "Authorization: Bearer " + std::string(token) + "\r\n";
  request += "Content-Length: " + std::to_string(body.str().size()) +
             "\r\n\r\n" + body.str();

  Load load(port, std::move(request), argv[6], connections);
  if (!load.Open()) return 2;
  if (!load.Run(static_cast<long>(rate * seconds), 1e9 / rate)) return 2;
  return load.Print() ? 0 : 1;
}
