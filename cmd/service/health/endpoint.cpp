/*
 * Serves pages from a single io_context run by the thread that calls Run(), so connections and
 * open_ need no lock. Open() must succeed first; Run() then starts the accept loop and the stop
 * timer. Each Connection reads until the head is complete, has Answer() turn it into text, writes
 * that and closes. Pending handlers hold a shared_ptr to their connection, which is what keeps it
 * alive.
 */
#include "cmd/service/health/endpoint.h"

#include <utility>
#include <vector>

#include "cmd/service/agentport/listener.h"
#include "pkg/utilformat/format.h"

namespace health {

namespace {

// extra_headers is inserted verbatim, so each header in it must bring its own "\r\n".
std::string Response(int status, std::string_view reason, std::string_view content_type, std::string_view body,
                     std::string_view extra_headers = {}) {
  std::string out = utilformat::Sprintf("HTTP/1.1 %d %s\r\n", status, reason);
  out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string TextResponse(int status, std::string_view reason, std::string_view extra_headers = {}) {
  return Response(status, reason, "text/plain; charset=utf-8", std::string(reason) + "\n", extra_headers);
}

constexpr std::string_view kHeadEnd = "\r\n\r\n";

}  // namespace

std::string Answer(std::string_view head, const Pages& pages) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t first_space = line.find(' ');
  // Passes npos on when there is no first space; adding 1 to it would wrap to 0 and search from
  // the start.
  const std::size_t second_space = first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos || !line.substr(second_space + 1).starts_with("HTTP/1.")) {
    return TextResponse(400, "Bad Request");
  }
  const std::string_view method = line.substr(0, first_space);
  std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  // Checked before the path, so a POST to an unknown page gets 405, not 404.
  if (method != "GET") return TextResponse(405, "Method Not Allowed", "Allow: GET\r\n");
  target = target.substr(0, target.find_first_of("?#"));
  std::optional<Page> page = pages(target);
  if (!page) return TextResponse(404, "Not Found");
  return Response(200, "OK", page->content_type, page->body);
}

// One accepted connection: reads the head under the deadline, writes the
// answer, closes.
class Endpoint::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Endpoint& owner, asio::ip::tcp::socket socket)
      : owner_(owner), socket_(std::move(socket)), deadline_(owner.io_) {
    // Registered for the object's whole life, so open_.size() is the number that Accept() holds
    // against the cap.
    owner_.open_.insert(this);
  }
  ~Connection() { owner_.open_.erase(this); }

  // Separate from the constructor because shared_from_this() needs a shared_ptr that already owns
  // the object.
  void Start() {
    deadline_.expires_after(owner_.options_.read_timeout);
    // The deadline is cancelled only in Close(), so it also cuts off a write that takes too long.
    deadline_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->Close();
    });
    Read();
  }

  // Closing aborts the pending read or write; once those handlers have run, the last reference
  // goes and the object is destroyed. A second call does no harm.
  void Close() {
    std::error_code ignored;
    deadline_.cancel();
    socket_.close(ignored);
  }

 private:
  void Read() {
    // Leaves room for one byte over the limit, which is how an overlong head is noticed. Read() is
    // called only with head_ within the limit, so room is at least 1.
    const std::size_t room = owner_.options_.max_request_bytes + 1 - head_.size();
    buffer_.resize(room);
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& ec,
                                                                                 std::size_t n) {
      if (ec) {
        self->Close();
        return;
      }
      self->Received(n);
    });
  }

  void Received(std::size_t n) {
    // The end mark may straddle two reads: search from just before the new bytes.
    const std::size_t from = head_.size() >= kHeadEnd.size() - 1 ? head_.size() - (kHeadEnd.size() - 1) : 0;
    head_.append(buffer_.data(), n);
    const std::size_t end = head_.find(kHeadEnd, from);
    // The end mark counts towards the limit: with 64 bytes allowed, it may start at 60 but not at
    // 61. Bytes after the mark are ignored.
    if (end != std::string::npos && end + kHeadEnd.size() <= owner_.options_.max_request_bytes) {
      Write(Answer(std::string_view(head_).substr(0, end), owner_.pages_));
    } else if (head_.size() > owner_.options_.max_request_bytes || end != std::string::npos) {
      Write(TextResponse(431, "Request Header Fields Too Large"));
    } else {
      Read();
    }
  }

  void Write(std::string answer) {
    // Kept in a member because async_write does not copy the buffer, which must last until the
    // handler runs.
    answer_ = std::move(answer);
    asio::async_write(socket_, asio::buffer(answer_), [self = shared_from_this()](const std::error_code&, std::size_t) {
      std::error_code ignored;
      self->socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      self->Close();
    });
  }

  Endpoint& owner_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer deadline_;
  std::vector<char> buffer_;
  std::string head_;
  std::string answer_;
};

Endpoint::Endpoint(Pages pages, EndpointOptions options) : pages_(std::move(pages)), options_(std::move(options)) {}

Endpoint::~Endpoint() {
  std::error_code ignored;
  acceptor_.close(ignored);
}

utilerror::Error Endpoint::Open() {
  if (utilerror::Error err = agentport::OpenAcceptor(acceptor_, options_.address, options_.port,
                                                      asio::socket_base::max_listen_connections)) {
    return err;
  }
  std::error_code ec;
  // Asks the socket, since with port 0 in the options the system picks the number.
  port_.store(acceptor_.local_endpoint(ec).port());
  return {};
}

// Blocks until stopped. `running` is held by reference in the timer handler, which is drained
// before this returns.
void Endpoint::Run(const std::function<bool()>& running) {
  if (!acceptor_.is_open()) return;
  Accept();
  CheckStop(running);
  io_.run();
  // Ends what is still in flight: its handlers run once more, aborted.
  std::error_code ignored;
  acceptor_.close(ignored);
  stop_timer_.cancel();
  // Walks a copy, so an erase from open_ cannot upset the loop.
  for (Connection* connection : std::set<Connection*>(open_)) connection->Close();
  // A stopped io_context runs nothing until restarted. Polling then delivers the aborted handlers,
  // which release their connections while the endpoint still exists.
  io_.restart();
  io_.poll();
  port_.store(0);
}

// May be called from another thread; if called before Run(), the io_ loop there returns at once.
void Endpoint::Stop() { io_.stop(); }

void Endpoint::CheckStop(const std::function<bool()>& running) {
  stop_timer_.expires_after(options_.stop_check_interval);
  stop_timer_.async_wait([this, &running](const std::error_code& ec) {
    if (ec) return;
    if (!running()) {
      io_.stop();
      return;
    }
    CheckStop(running);
  });
}

void Endpoint::Accept() {
  acceptor_.async_accept([this](const std::error_code& ec, asio::ip::tcp::socket socket) {
    // Only an abort ends the loop; after other errors it accepts again.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // Over the cap the connection is still accepted, then closed, so it does not wait in the
      // backlog.
      if (open_.size() < options_.max_connections) {
        std::make_shared<Connection>(*this, std::move(socket))->Start();
      } else {
        std::error_code ignored;
        socket.close(ignored);
      }
    }
    Accept();
  });
}

}  // namespace health
