// One exchange on an agent port, as an agent makes it: connect, write the
// bytes, then read until the service closes the connection (the status port's
// reply has no line end, so the end of the stream ends it; the data port sends
// nothing and just closes). Waiting for the service to close also leaves the
// closed connection's wait state on the service's side, not the client's.
//
// Only loopback targets are accepted. Each PortClient owns its I/O context and
// is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "pkg/utilerror/error.h"

namespace agentsim {

struct Target {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
};

struct ExchangeResult {
  std::string reply;
  std::chrono::nanoseconds latency{0};  // connect to close
};

class PortClient {
 public:
  PortClient() = default;
  PortClient(const PortClient&) = delete;
  PortClient& operator=(const PortClient&) = delete;

  // `wait_for_close` false closes right after writing. A connection reset
  // after the bytes went out counts as the service closing. Errors: refused
  // connection, write failure, no close within `timeout`.
  utilerror::Result<ExchangeResult> Exchange(const Target& target, std::string_view bytes,
                                             std::chrono::milliseconds timeout, bool wait_for_close = true);

 private:
  asio::io_context io_;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackTarget(const std::string& host);

}  // namespace agentsim
