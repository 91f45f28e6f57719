// Test helpers for the agent ports: a port served on a thread of its own, and
// the agent's side of its connections over loopback.
//
//   testing::ServedPort<DataCommunication> port;
//   port.Start(log, storage, shutdown, options);   // returns once it listens
//   tcp::socket s = testing::Connect(io, port->Port());
//   testing::WriteInPieces(s, {"cGF5", "bG9hZA==\n"});
//   EXPECT_TRUE(testing::ClosedByService(s));
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/utilerror/error.h"
#include "pkg/utiltest/eventually.h"

namespace agentport::testing {

// Pause between the pieces of a line, long enough for the port to see the
// line incomplete.
inline constexpr std::chrono::milliseconds kPieceGap{20};

// Runs Start() of a port (anything with Start(), Stop() and Port()) on a
// thread of its own; the destructor stops it and waits for the thread.
template <class Port>
class ServedPort {
 public:
  ServedPort() = default;
  ServedPort(const ServedPort&) = delete;
  ServedPort& operator=(const ServedPort&) = delete;
  ~ServedPort() { Reset(); }

  // Makes the port with `args` and starts it; returns once it listens.
  template <class... Args>
  void Start(Args&&... args) {
    port_ = std::make_unique<Port>(std::forward<Args>(args)...);
    thread_ = std::thread([this] { error_ = port_->Start(); });
    ASSERT_TRUE(utiltest::Eventually([this] { return port_->Port() != 0; }));
  }

  // Waits until Start() has returned (after Stop() or the port's stop
  // flag) and gives its result.
  utilerror::Error Join() {
    if (thread_.joinable()) thread_.join();
    return error_;
  }

  // Stops and drops the port.
  void Reset() {
    if (port_) port_->Stop();
    Join();
    port_.reset();
  }

  explicit operator bool() const { return port_ != nullptr; }
  Port* operator->() { return port_.get(); }

 private:
  std::unique_ptr<Port> port_;
  std::thread thread_;
  utilerror::Error error_;
};

inline asio::ip::tcp::socket Connect(asio::io_context& io, std::uint16_t port) {
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

// Writes the pieces with a pause between them.
inline void WriteInPieces(asio::ip::tcp::socket& socket, const std::vector<std::string>& pieces) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(kPieceGap);
    asio::write(socket, asio::buffer(pieces[i]));
  }
}

// What the service wrote until it closed (empty when it wrote nothing).
inline std::string ReadToEnd(asio::ip::tcp::socket& socket) {
  std::string out;
  std::error_code ec;
  char buffer[4096];
  for (;;) {
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    out.append(buffer, n);
  }
  return out;
}

// True when the service closed the connection (the read sees its end).
inline bool ClosedByService(asio::ip::tcp::socket& socket) {
  char byte;
  std::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace agentport::testing
