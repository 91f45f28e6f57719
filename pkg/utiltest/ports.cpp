#include "pkg/utiltest/ports.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>

#include <asio.hpp>

namespace utiltest {

namespace {

// Ports are picked below the ranges the systems hand out for outgoing
// connections and for port 0 (32768 and up on Linux, 49152 and up on
// Windows): a port picked there could be taken by any connection a test
// opens before the server under test binds it. The service's own defaults
// (20021, 20022) lie below the range.
constexpr int kFirstPort = 21000;
constexpr int kPortCount = 11000;  // up to 31999

// The next candidate: consecutive within a process (so that it does not pick
// one port twice), from a random start (so that test programs running in
// parallel pick different ones).
int NextCandidate() {
  static std::atomic<unsigned> next{[] {
    std::random_device device;
    std::seed_seq seed{device(), static_cast<unsigned>(
                                     std::chrono::steady_clock::now().time_since_epoch().count())};
    std::mt19937 generator(seed);
    return static_cast<unsigned>(generator() % kPortCount);
  }()};
  return kFirstPort + static_cast<int>(next.fetch_add(1) % kPortCount);
}

}  // namespace

std::vector<int> FreePorts(std::size_t n) {
  // All held open at once: the n ports differ and each could be bound.
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held;
  std::vector<int> ports;
  for (int tries = 0; ports.size() < n && tries < kPortCount; ++tries) {
    const int port = NextCandidate();
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io);
    std::error_code ec;
    acceptor->open(asio::ip::tcp::v4(), ec);
    if (!ec) {
      acceptor->bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                     ec);
    }
    if (ec) continue;  // in use: the next one
    held.push_back(std::move(acceptor));
    ports.push_back(port);
  }
  if (ports.size() < n) throw std::runtime_error("no free loopback ports left to pick");
  return ports;
}

int FreePort() { return FreePorts(1).front(); }

}  // namespace utiltest
