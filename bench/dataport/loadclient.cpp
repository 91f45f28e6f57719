#include "bench/dataport/loadclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "bench/dataport/minimalserver.h"

namespace dataport {

namespace {

bool SendOne(const sockaddr_in& addr, const std::string& line) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  std::size_t off = 0;
  while (ok && off < line.size()) {
    ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<std::size_t>(n);
  }
  if (ok) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }  // the server closes once it has the line
  }
  ::close(fd);
  return ok;
}

}  // namespace

LoadResult RunLoad(uint16_t port, int agents, uint64_t total_lines, const std::string& line) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::atomic<uint64_t> next{0}, sent{0}, failed{0};
  int64_t start = MonotonicNanos();
  std::vector<std::thread> threads;
  for (int a = 0; a < agents; ++a) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < total_lines) {
        if (SendOne(addr, line)) sent.fetch_add(1);
        else failed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  LoadResult r;
  r.sent = sent.load();
  r.failed = failed.load();
  r.seconds = static_cast<double>(MonotonicNanos() - start) / 1e9;
  return r;
}

}  // namespace dataport
