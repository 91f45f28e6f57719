#include "bench/dataport/minimalserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace dataport {

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int OpenLoopbackListener(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

namespace {

// Reads the server's connections, on its one thread.
class Reader {
 public:
  Reader(LineCounter& counter, const LineSink& sink) : counter_(counter), sink_(sink) {}

  // Reads what is there; true when the connection is finished (line
  // complete, end of stream or error), false when more bytes are awaited.
  // Without a sink nothing is kept; with one, a line that comes in one read
  // is handed over from the read buffer, one in pieces is collected first.
  bool Drain(int fd) {
    for (;;) {
      ssize_t n = ::recv(fd, buf_, sizeof buf_, 0);
      if (n > 0) {
        const std::size_t got = static_cast<std::size_t>(n);
        const char* feed = static_cast<const char*>(std::memchr(buf_, '\n', got));
        if (!sink_) {
          if (feed != nullptr) {
            Count();
            return true;
          }
          continue;
        }
        auto pending = pending_.find(fd);
        const std::size_t take = feed != nullptr ? static_cast<std::size_t>(feed - buf_) + 1 : got;
        if (feed == nullptr) {
          (pending == pending_.end() ? pending_[fd] : pending->second).append(buf_, take);
          continue;
        }
        Count();
        if (pending == pending_.end()) {
          Finish(fd, std::string_view(buf_, take));
        } else {
          std::string line = std::move(pending->second);
          pending_.erase(pending);
          line.append(buf_, take);
          Finish(fd, line);
        }
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      pending_.erase(fd);
      return true;
    }
  }

  // True when the last Drain closed the connection itself (after its line).
  bool TakeClosed() { return std::exchange(closed_, false); }

 private:
  void Count() {
    counter_.lines.fetch_add(1, std::memory_order_relaxed);
    counter_.last_ns.store(MonotonicNanos(), std::memory_order_relaxed);
  }

  // Closes the connection first, like the service, then hands the line over.
  void Finish(int fd, std::string_view line) {
    ::close(fd);
    closed_ = true;
    if (sink_(line)) counter_.parsed.fetch_add(1, std::memory_order_relaxed);
    counter_.last_ns.store(MonotonicNanos(), std::memory_order_relaxed);
  }

  LineCounter& counter_;
  const LineSink& sink_;
  std::unordered_map<int, std::string> pending_;
  bool closed_ = false;
  char buf_[64 * 1024];
};

}  // namespace

void RunMinimalServer(int listen_fd, const std::atomic<bool>& stop, LineCounter& counter, const LineSink& sink) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
  auto reader = std::make_unique<Reader>(counter, sink);
  epoll_event events[256];
  while (!stop.load(std::memory_order_relaxed)) {
    int n = ::epoll_wait(ep, events, 256, 100);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listen_fd) {
        for (;;) {
          int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          if (reader->Drain(c)) {
            if (!reader->TakeClosed()) ::close(c);
          } else {
            epoll_event cev{};
            cev.events = EPOLLIN;
            cev.data.fd = c;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          }
        }
      } else if (reader->Drain(fd)) {
        // A descriptor closed by the reader has left the epoll set already.
        if (!reader->TakeClosed()) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
        }
      }
    }
  }
  ::close(ep);
}

}  // namespace dataport
