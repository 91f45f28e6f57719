#include "tools/collector-stub/stub_server.h"

// GCC 12 reports a false -Wmismatched-new-delete for asio's coroutine frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>

#include "pkg/utiljson/writer.h"
#include "tools/collector-stub/file_server.h"

namespace collectorstub {

using asio::ip::tcp;

namespace {

constexpr std::string_view kControlPrefix = "/_stub/";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

bool HasHeader(const HeaderList& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    if (name.size() != lower_name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size(); ++i) {
      same = same && std::tolower(static_cast<unsigned char>(name[i])) == lower_name[i];
    }
    if (same) return true;
  }
  return false;
}

std::string QueryValue(const std::string& query, std::string_view name) {
  for (const auto& [key, value] : SplitQuery(query)) {
    if (PercentDecode(key) == name) return PercentDecode(value);
  }
  return "";
}

HttpResponse JsonResponse(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

std::string ErrorBody(std::string_view message) {
  std::string body;
  utiljson::Writer(body).BeginObject().Key("error").String(message).EndObject();
  return body;
}

// A TLS context with a fresh self-signed certificate for 127.0.0.1.
utilerror::Result<std::unique_ptr<asio::ssl::context>> SelfSignedContext() {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return utilerror::Error("cannot make a TLS key");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 ||
      SSL_CTX_use_certificate(context->native_handle(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context->native_handle(), key.get()) != 1) {
    return utilerror::Error("cannot make a TLS certificate");
  }
  return context;
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// What the session does with one request.
struct Reply {
  HttpResponse response;
  std::chrono::milliseconds delay{0};
  bool drop = false;
  std::optional<size_t> truncate_body;
  bool head_only = false;
};

struct StubServer::Impl {
  explicit Impl(StubServer& server) : owner(server), acceptor(io) {}

  Reply Handle(const HttpRequest& request, const std::string& remote);
  Reply Control(const HttpRequest& request);
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> TlsSession(tcp::socket socket);
  template <class Stream>
  asio::awaitable<void> Session(Stream socket);

  StubServer& owner;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::unique_ptr<asio::ssl::context> tls;  // null: plain HTTP
  std::vector<std::thread> threads;
};

Reply StubServer::Impl::Control(const HttpRequest& request) {
  Reply reply;
  const std::string_view command = std::string_view(request.path).substr(kControlPrefix.size());
  if (command == "script" && request.method == "POST") {
    auto script = ParseScript(request.body);
    if (!script.ok()) {
      reply.response = JsonResponse(400, ErrorBody(script.error().Message()));
      return reply;
    }
    const std::string merge = QueryValue(request.query, "merge");
    if (merge == "1" || merge == "true") script->merge = true;
    owner.answers_.Install(std::move(*script));
    reply.response = JsonResponse(200, "{\"ok\":true}");
  } else if (command == "reset" && request.method == "POST") {
    owner.answers_.Clear();
    owner.instances_.Clear();
    {
      std::lock_guard<std::mutex> lock(owner.counts_mutex_);
      owner.counts_.clear();
      owner.total_ = 0;
    }
    reply.response = JsonResponse(200, "{\"ok\":true}");
  } else if (command == "counts" && (request.method == "GET" || request.method == "HEAD")) {
    std::string body;
    utiljson::Writer w(body);
    w.BeginObject().Key("total").Int(static_cast<int64_t>(owner.TotalRequests())).Key("paths").BeginObject();
    for (const auto& [path, count] : owner.RequestCounts()) w.Key(path).Int(static_cast<int64_t>(count));
    w.EndObject().EndObject();
    reply.response = JsonResponse(200, std::move(body));
    reply.head_only = request.method == "HEAD";
  } else {
    reply.response = JsonResponse(404, ErrorBody("no such control command"));
  }
  return reply;
}

Reply StubServer::Impl::Handle(const HttpRequest& request, const std::string& remote) {
  if (request.path.compare(0, kControlPrefix.size(), kControlPrefix) == 0) return Control(request);

  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(owner.counts_mutex_);
    seq = ++owner.total_;
    ++owner.counts_[request.path];
  }
  const std::string instance_id = request.path == "/arh/connect" ? owner.instances_.IdForConnect(request.body)
                                                                  : QueryValue(request.query, "instance_id");
  Reply reply;
  const bool is_get = request.method == "GET" || request.method == "HEAD";
  reply.head_only = request.method == "HEAD";
  std::optional<Answer> answer = owner.answers_.Next(request.path);
  std::optional<std::filesystem::path> file;
  if (!answer && is_get) file = ResolveFile(owner.options_.files_dir, request.path);

  if (answer) {
    reply.delay = answer->delay;
    reply.drop = answer->drop;
    reply.truncate_body = answer->truncate_body;
    reply.response.status = answer->status;
    reply.response.headers = answer->headers;
    reply.response.body = std::move(answer->body);
    ReplaceAll(reply.response.body, "{{instance_id}}", instance_id);
    ReplaceAll(reply.response.body, "{{seq}}", std::to_string(seq));
    if (!HasHeader(reply.response.headers, "content-type")) {
      reply.response.headers.emplace_back("Content-Type", "application/json");
    }
  } else if (file) {
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
      reply.response = JsonResponse(500, ErrorBody("cannot read file"));
    } else {
      reply.response.status = 200;
      reply.response.headers.emplace_back("Content-Type", ContentTypeFor(*file));
      reply.response.body = content.str();
    }
  } else {
    Answer fallback = DefaultAnswer(request, instance_id);
    reply.response.status = fallback.status;
    reply.response.headers = std::move(fallback.headers);
    reply.response.headers.emplace_back("Content-Type", "application/json");
    reply.response.body = std::move(fallback.body);
  }

  RecordedRequest record;
  record.seq = seq;
  record.time_ms = NowMs();
  record.remote = remote;
  record.request = &request;
  record.status = reply.drop ? 0 : reply.response.status;
  owner.recorder_.Write(record);
  return reply;
}

asio::awaitable<void> StubServer::Impl::TlsSession(tcp::socket socket) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  std::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // the client refused the certificate, or spoke no TLS
  co_await Session(std::move(stream));
}

template <class Stream>
asio::awaitable<void> StubServer::Impl::Session(Stream socket) {
  std::error_code ec;
  std::string remote;
  {
    const tcp::endpoint peer = socket.lowest_layer().remote_endpoint(ec);
    if (!ec) {
      const std::string address = peer.address().to_string();
      remote = (peer.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(peer.port());
    }
  }
  std::string buffer;
  std::array<char, 64 * 1024> chunk;
  bool continue_sent = false;
  asio::steady_timer timer(socket.get_executor());
  const auto finish = [&socket]() {
    std::error_code ignored;
    socket.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    socket.lowest_layer().close(ignored);
  };
  for (;;) {
    ParseOutcome parsed = ParseRequest(buffer, owner.options_.limits);
    if (parsed.kind == ParseOutcome::Kind::kError) {
      const std::string bytes =
          SerializeResponse(JsonResponse(parsed.error_status, ErrorBody(parsed.error)), /*keep_alive=*/false);
      co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
      finish();
      co_return;
    }
    if (parsed.kind == ParseOutcome::Kind::kIncomplete) {
      if (parsed.headers_complete && !continue_sent && parsed.request.ExpectsContinue()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        continue_sent = true;
      }
      // Read at least once, and on until an announced body is complete.
      do {
        const size_t n =
            co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buffer.append(chunk.data(), n);
      } while (buffer.size() < parsed.bytes_wanted);
      continue;
    }

    buffer.erase(0, parsed.consumed);
    continue_sent = false;
    const HttpRequest& request = parsed.request;
    Reply reply = Handle(request, remote);
    if (reply.delay.count() > 0) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (reply.drop) {
      finish();
      co_return;
    }
    const bool keep_alive = request.KeepAlive() && !reply.truncate_body;
    std::string bytes = SerializeResponse(reply.response, keep_alive, reply.head_only);
    if (reply.truncate_body && *reply.truncate_body < reply.response.body.size()) {
      bytes.resize(bytes.size() - (reply.response.body.size() - *reply.truncate_body));
    }
    co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) {
      finish();
      co_return;
    }
  }
}

asio::awaitable<void> StubServer::Impl::AcceptLoop() {
  asio::steady_timer backoff(io);
  for (;;) {
    std::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: wait a little instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // A session that fails unexpectedly ends alone; the server goes on.
    if (tls) {
      asio::co_spawn(io, TlsSession(std::move(socket)), [](std::exception_ptr) {});
    } else {
      asio::co_spawn(io, Session(std::move(socket)), [](std::exception_ptr) {});
    }
  }
}

StubServer::StubServer(StubOptions options) : options_(std::move(options)) {}

StubServer::~StubServer() { Stop(); }

utilerror::Result<uint16_t> StubServer::Start() {
  if (impl_) return utilerror::Error("stub server already started");
  if (!IsLoopbackHost(options_.host)) {
    return utilerror::Error("refusing to listen on " + options_.host + ": only loopback addresses are allowed");
  }
  if (!options_.record_path.empty()) {
    if (utilerror::Error err = recorder_.Open(options_.record_path)) return err;
  }
  auto impl = std::make_unique<Impl>(*this);
  if (options_.tls) {
    auto context = SelfSignedContext();
    if (!context.ok()) return context.error();
    impl->tls = std::move(*context);
  }
  std::error_code ec;
  const asio::ip::address address =
      asio::ip::make_address(options_.host == "localhost" ? "127.0.0.1" : options_.host, ec);
  if (ec) return utilerror::Error("bad listen address " + options_.host + ": " + ec.message());
  const tcp::endpoint endpoint(address, options_.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return utilerror::Error("cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                            ec.message());
  }
  const uint16_t port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return utilerror::Error("cannot read the bound port: " + ec.message());
  asio::co_spawn(impl->io, impl->AcceptLoop(), asio::detached);
  const int threads = options_.threads < 1 ? 1 : options_.threads;
  for (int i = 0; i < threads; ++i) {
    impl->threads.emplace_back([io = &impl->io] { io->run(); });
  }
  impl_ = std::move(impl);
  return port;
}

void StubServer::Stop() {
  if (!impl_) return;
  impl_->io.stop();
  for (std::thread& t : impl_->threads) t.join();
  // Destroying the context destroys the sessions and closes their sockets.
  impl_.reset();
}

utilerror::Error StubServer::LoadScriptFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return utilerror::Error("cannot read script file " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  auto script = ParseScript(content.str());
  if (!script.ok()) return utilerror::Error(path.string() + ": " + script.error().Message());
  answers_.Install(std::move(*script));
  return {};
}

uint64_t StubServer::TotalRequests() const {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  return total_;
}

std::map<std::string, uint64_t> StubServer::RequestCounts() const {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  return counts_;
}

}  // namespace collectorstub
