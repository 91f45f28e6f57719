#include "tools/agent-sim/port_client.h"

#include <array>
#include <functional>

namespace agentsim {

using asio::ip::tcp;

bool IsLoopbackTarget(const std::string& host) {
  if (host == "localhost") return true;
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

utilerror::Result<ExchangeResult> PortClient::Exchange(const Target& target, std::string_view bytes,
                                                       std::chrono::milliseconds timeout, bool wait_for_close) {
  if (!IsLoopbackTarget(target.host)) {
    return utilerror::Error("refusing to connect to " + target.host + ": only loopback addresses are allowed");
  }
  std::error_code ec;
  const asio::ip::address address =
      asio::ip::make_address(target.host == "localhost" ? "127.0.0.1" : target.host, ec);
  if (ec) return utilerror::Error("bad address " + target.host + ": " + ec.message());
  const tcp::endpoint endpoint(address, target.port);

  io_.restart();
  tcp::socket socket(io_);
  ExchangeResult result;
  std::array<char, 4096> buffer;
  bool done = false;
  bool written = false;
  std::string failure;
  const auto start = std::chrono::steady_clock::now();

  std::function<void()> read_more = [&]() {
    socket.async_read_some(asio::buffer(buffer), [&](const std::error_code& read_ec, size_t n) {
      if (!read_ec) {
        result.reply.append(buffer.data(), n);
        read_more();
        return;
      }
      if (read_ec != asio::error::eof && read_ec != asio::error::connection_reset) {
        failure = "read failed: " + read_ec.message();
      }
      done = true;
    });
  };
  socket.async_connect(endpoint, [&](const std::error_code& connect_ec) {
    if (connect_ec) {
      failure = "connect to " + target.host + ":" + std::to_string(target.port) + " failed: " + connect_ec.message();
      done = true;
      return;
    }
    asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                      [&](const std::error_code& write_ec, size_t) {
                        if (write_ec) {
                          failure = "write failed: " + write_ec.message();
                          done = true;
                          return;
                        }
                        written = true;
                        if (!wait_for_close) {
                          done = true;
                          return;
                        }
                        read_more();
                      });
  });
  io_.run_for(timeout);
  if (!done) {
    std::error_code ignored;
    socket.close(ignored);
    io_.restart();
    io_.run();  // let the cancelled operations finish
    failure = written ? "no close from the service within " + std::to_string(timeout.count()) + " ms"
                      : "no connection within " + std::to_string(timeout.count()) + " ms";
  }
  result.latency = std::chrono::steady_clock::now() - start;
  std::error_code ignored;
  socket.close(ignored);
  if (!failure.empty()) return utilerror::Error(failure);
  return result;
}

}  // namespace agentsim
