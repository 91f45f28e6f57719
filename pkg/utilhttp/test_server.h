// TestServer: a loopback HTTP/1.1 server for tests, plain or TLS. It listens
// on 127.0.0.1 at a free port, reads one request per connection, records it,
// writes whatever its handler returns and closes the connection. A handler
// that returns an empty text closes the connection without an answer.
//
// A proxy is imitated by the same server: a request sent through a proxy
// arrives with an absolute URL as its target.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>

namespace utilhttp {

class TestServer;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ReceivedRequest {
  std::string method;
  std::string target;  // "/path?query", or "http://host:port/path" through a proxy
  HeaderList headers;  // names as sent
  std::string body;
  const TestServer* server = nullptr;

  // Value of a header (name compared without regard to case); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // Blocks until the server stops: an answer that never comes.
  void WaitForStop() const;
};

// A complete answer that closes the connection; Content-Length is added.
std::string HttpAnswer(int status, std::string_view body, const HeaderList& headers = {});

struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

// Writes a self-signed certificate for 127.0.0.1 into dir (with the openssl
// command-line tool); nullopt on failure, and always where the server has no
// TLS (its Windows build: OpenSSL is not built for Windows here).
std::optional<TlsFiles> MakeSelfSignedCertificate(const std::string& dir);

// A loopback port on which nothing listens.
int UnusedPort();

class TestServer {
 public:
  using Handler = std::function<std::string(const ReceivedRequest&)>;

  explicit TestServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by path.
  std::string Url(std::string_view path = "/") const;
  std::vector<ReceivedRequest> Requests() const;

  // Stops accepting, releases waiting handlers and joins all threads.
  void Stop();
  void WaitForStop() const;

 private:
  void AcceptLoop();
  void Serve(asio::ip::tcp::socket socket);

  Handler handler_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX* when serving TLS
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_socket_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable stopped_cv_;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace utilhttp
