#include "pkg/utiltest/ports.h"

#include <memory>

#include <asio.hpp>

namespace utiltest {

std::vector<int> FreePorts(std::size_t n) {
  // All held open at once, so that the system hands out n different ports.
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held;
  std::vector<int> ports;
  for (std::size_t i = 0; i < n; ++i) {
    held.push_back(std::make_unique<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    ports.push_back(held.back()->local_endpoint().port());
  }
  return ports;
}

int FreePort() { return FreePorts(1).front(); }

}  // namespace utiltest
