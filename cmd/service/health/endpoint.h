// Endpoint: a small HTTP/1.1 server on one loopback port that answers GET
// requests for a few fixed pages (the health counters).
//
// One request per connection: the request head (request line and headers,
// at most `max_request_bytes`, no body) must arrive within `read_timeout`;
// the answer carries "Connection: close" and the connection is closed after
// it. GET of a known path: 200 with the page; an unknown path: 404; another
// method: 405; a head over the limit: 431; a head that is no HTTP request:
// 400; a head still incomplete at the timeout: closed unanswered. At most
// `max_connections` connections are served at once; more are closed at once.
//
//   Endpoint endpoint(log, pages, {.address = "127.0.0.1", .port = 20023});
//   if (utilerror::Error err = endpoint.Open()) ...;   // a busy port
//   endpoint.Run([&] { return running; });            // until it says stop, or Stop()
//
// Pages are produced on the endpoint's thread, one request at a time.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "pkg/utilerror/error.h"

namespace health {

inline constexpr std::uint16_t kDefaultHealthPort = 20023;
inline constexpr std::size_t kMaxRequestBytes = 8192;
inline constexpr std::chrono::milliseconds kRequestReadTimeout{2000};
inline constexpr std::size_t kMaxEndpointConnections = 16;
inline constexpr std::chrono::milliseconds kEndpointStopCheck{100};

struct EndpointOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = kDefaultHealthPort;  // 0: one chosen by the system
  std::size_t max_request_bytes = kMaxRequestBytes;
  std::chrono::milliseconds read_timeout = kRequestReadTimeout;
  std::size_t max_connections = kMaxEndpointConnections;
  std::chrono::milliseconds stop_check_interval = kEndpointStopCheck;
};

struct Page {
  std::string content_type;
  std::string body;
};
// The page at a path (without its query), or nothing for a 404.
using Pages = std::function<std::optional<Page>(std::string_view path)>;

class Endpoint {
 public:
  Endpoint(Pages pages, EndpointOptions options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Binds and listens: "listen tcp <address>:<port>: <reason>" when it cannot.
  utilerror::Error Open();
  // The port listened on once open; 0 before.
  std::uint16_t Port() const { return port_.load(); }
  // Serves until `running` answers false (looked at every stop_check_interval)
  // or Stop() is called; then closes every connection.
  void Run(const std::function<bool()>& running);
  void Stop();

 private:
  class Connection;
  void Accept();
  void CheckStop(const std::function<bool()>& running);

  const Pages pages_;
  const EndpointOptions options_;
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_{io_};
  asio::steady_timer stop_timer_{io_};
  std::atomic<std::uint16_t> port_{0};
  std::set<Connection*> open_;  // connections being served; the io thread only
};

// The answer to one request head (without the blank line that ends it):
// status line, headers and body, ready to be written.
std::string Answer(std::string_view head, const Pages& pages);

}  // namespace health
