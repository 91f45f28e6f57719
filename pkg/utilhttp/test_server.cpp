/*
 * Runs a small HTTP server on the loopback address inside the calling process. An acceptor thread
 * polls the listening socket and gives each connection a thread of its own, which reads one
 * request, records it, passes it to the handler and sends back the raw bytes the handler returns.
 * The mutex guards the recorded requests and the list of connection threads. Stopping raises a
 * flag first, which frees handlers blocked in WaitForStop, and then joins the acceptor before the
 * connections.
 */
#include "pkg/utilhttp/test_server.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <asio.hpp>

#if APM_TEST_SERVER_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

namespace utilhttp {
namespace {

// Folds only ASCII letters, whatever the locale: "content-length" equals "Content-Length", while
// other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// One accepted connection, plain or TLS (TLS where OpenSSL is built in).
class Conn {
 public:
  // A null ctx means plain HTTP. The TLS handshake runs right here and blocks; its failure is kept
  // in ok_, so ok() has to be checked before reading or writing.
  Conn(asio::ip::tcp::socket socket, [[maybe_unused]] void* ctx) : socket_(std::move(socket)) {
#if APM_TEST_SERVER_TLS
    if (ctx != nullptr) {
      ssl_ = SSL_new(static_cast<SSL_CTX*>(ctx));
      SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
      if (SSL_accept(ssl_) != 1) ok_ = false;
    }
#endif
  }
  ~Conn() {
#if APM_TEST_SERVER_TLS
    if (ssl_ != nullptr) {
      // The closing alert belongs only to a completed handshake and has to go out while the socket
      // is open. SSL_free leaves the descriptor alone, so the socket is closed separately below.
      if (ok_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
#endif
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  bool ok() const { return ok_; }
  // Returns the number of bytes read, or zero or less at the end of the stream or on an error;
  // asio reports the end as an error, hence -1 there.
  long Read(char* buf, size_t n) {
#if APM_TEST_SERVER_TLS
    if (ssl_ != nullptr) return SSL_read(ssl_, buf, static_cast<int>(n));
#endif
    asio::error_code ec;
    const size_t got = socket_.read_some(asio::buffer(buf, n), ec);
    return ec ? -1 : static_cast<long>(got);
  }
  bool WriteAll(std::string_view data) {
#if APM_TEST_SERVER_TLS
    if (ssl_ != nullptr) {
      while (!data.empty()) {
        const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
#endif
    asio::error_code ec;
    asio::write(socket_, asio::buffer(data), ec);
    return !ec;
  }

 private:
  asio::ip::tcp::socket socket_;
#if APM_TEST_SERVER_TLS
  SSL* ssl_ = nullptr;
#endif
  bool ok_ = true;
};

}  // namespace

std::optional<std::string> ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

// Lets a handler hold its answer back until the server stops. Without a server it returns at once.
void ReceivedRequest::WaitForStop() const {
  if (server != nullptr) server->WaitForStop();
}

// A Content-Length among the given headers is kept even if it differs from the body, so an answer
// can declare 10 bytes and carry 5. Otherwise the body's size is added, except for 204.
std::string HttpAnswer(int status, std::string_view body, const HeaderList& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    out += name + ": " + value + "\r\n";
    has_length = has_length || EqualFold(name, "Content-Length");
  }
  if (!has_length && status != 204) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::optional<TlsFiles> MakeSelfSignedCertificate([[maybe_unused]] const std::string& dir) {
#if APM_TEST_SERVER_TLS
  std::filesystem::create_directories(dir);
  TlsFiles files{dir + "/cert.pem", dir + "/key.pem"};
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      files.key_file + "' -out '" + files.cert_file + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return files;
#else
  return std::nullopt;
#endif
}

int UnusedPort() {
  // Bound but never listening: connections are refused.
  asio::io_context io;
  asio::ip::tcp::acceptor bound(io);
  bound.open(asio::ip::tcp::v4());
  // Port 0 makes the system pick a free port, which local_endpoint then reports.
  bound.bind({kLoopback, 0});
  return bound.local_endpoint().port();
}

TestServer::TestServer(Handler handler, std::optional<TlsFiles> tls)
    : handler_(std::move(handler)), acceptor_socket_(io_) {
  if (tls) {
#if APM_TEST_SERVER_TLS
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_file(ctx, tls->cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx != nullptr) SSL_CTX_free(ctx);
      throw std::runtime_error("test server: cannot load certificate");
    }
    ssl_ctx_ = ctx;
#else
    throw std::runtime_error("test server: no TLS on this platform");
#endif
  }
  asio::error_code ec;
  acceptor_socket_.open(asio::ip::tcp::v4(), ec);
  if (!ec) acceptor_socket_.bind({kLoopback, 0}, ec);
  if (!ec) acceptor_socket_.listen(64, ec);
  if (!ec) acceptor_socket_.non_blocking(true, ec);
  if (ec) throw std::runtime_error("test server: cannot listen: " + ec.message());
  port_ = acceptor_socket_.local_endpoint().port();
  // Started last, because the thread uses the listening socket and the TLS context as soon as it
  // runs.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  Stop();
#if APM_TEST_SERVER_TLS
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
#endif
}

std::string TestServer::Url(std::string_view path) const {
  return std::string(ssl_ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::vector<ReceivedRequest> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void TestServer::Stop() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between testing the
    // flag and going to sleep.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_.exchange(true)) return;
  }
  stopped_cv_.notify_all();
  // Once the acceptor has ended, nothing can add to connections_, so the swap below catches every
  // thread.
  if (acceptor_.joinable()) acceptor_.join();
  asio::error_code ec;
  acceptor_socket_.close(ec);
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections.swap(connections_);
  }
  // Joined without the mutex, since Serve needs it to record a request and would otherwise never
  // finish.
  for (auto& t : connections) t.join();
}

void TestServer::WaitForStop() const {
  std::unique_lock<std::mutex> lock(mu_);
  stopped_cv_.wait(lock, [this] { return stopping_.load(); });
}

void TestServer::AcceptLoop() {
  while (!stopping_) {
    asio::ip::tcp::socket socket(io_);
    asio::error_code ec;
    acceptor_socket_.accept(socket, ec);  // non-blocking: would_block while nobody connects
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Conn relies on blocking reads, writes and handshake.
    socket.non_blocking(false, ec);
    std::lock_guard<std::mutex> lock(mu_);
    connections_.emplace_back([this, s = std::make_shared<asio::ip::tcp::socket>(std::move(socket))]() mutable {
      Serve(std::move(*s));
    });
  }
}

void TestServer::Serve(asio::ip::tcp::socket socket) {
  Conn conn(std::move(socket), ssl_ctx_);
  if (!conn.ok()) return;
  std::string data;
  char buf[16384];
  size_t header_end;
  // Searches all the data after each read, so a blank line split between two reads is still found.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = conn.Read(buf, sizeof(buf));
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  ReceivedRequest request;
  request.server = this;
  std::string_view head(data.data(), header_end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // The target lies between the first and the last space: "GET /a b HTTP/1.1" has them at 3 and 8,
  // which gives the four characters "/a b".
  size_t s1 = request_line.find(' ');
  size_t s2 = request_line.rfind(' ');
  request.method = std::string(request_line.substr(0, s1));
  request.target = std::string(request_line.substr(s1 + 1, s2 - s1 - 1));
  // line_end is the break before the next header; it becomes npos after the last one, or at once
  // if there are no headers.
  while (line_end != std::string_view::npos && line_end < head.size()) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  size_t length = 0;
  if (auto value = request.Header("Content-Length")) length = std::stoul(*value);
  // The reads above may already have taken in part of the body. If the client closes early, the
  // shorter body is still recorded.
  request.body = data.substr(header_end + 4);
  while (request.body.size() < length) {
    long n = conn.Read(buf, sizeof(buf));
    if (n <= 0) break;
    request.body.append(buf, static_cast<size_t>(n));
  }
  {
    // Recorded before the handler runs, so Requests() shows it even while the handler blocks. The
    // lock must be gone by then, because WaitForStop takes the same mutex.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
  }
  std::string answer = handler_(request);
  // An empty answer closes the connection without sending any HTTP response.
  if (!answer.empty()) conn.WriteAll(answer);
}

}  // namespace utilhttp
