/*
 * Checks Answer() on plain text first, then a real Endpoint over loopback sockets. In the fixture,
 * Serve() opens it and runs it on a background thread, Exchange() plays a blocking client, and
 * TearDown() clears the flag that Run() polls and joins the thread.
 */
#include "cmd/service/health/endpoint.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <string>
#include <thread>

namespace health {
namespace {

using std::chrono::milliseconds;

// Any path but these two gives nullopt, which Answer() turns into a 404.
Pages TwoPages() {
  return [](std::string_view path) -> std::optional<Page> {
    if (path == "/status") return Page{"application/json", R"({"ok":true})"};
    if (path == "/metrics") return Page{"text/plain", "m 1\n"};
    return std::nullopt;
  };
}

// Heads are given without the closing blank line, as a connection passes them. "GET /status" has
// only one space and so no version: 400. HEAD is refused like any method but GET.
TEST(EndpointAnswerTest, RequestHeads) {
  struct Case {
    std::string head;
    std::string status_line;
    std::string body;
  };
  const Case cases[] = {
      {"GET /status HTTP/1.1\r\nHost: x", "HTTP/1.1 200 OK", R"({"ok":true})"},
      {"GET /metrics?x=1 HTTP/1.0", "HTTP/1.1 200 OK", "m 1\n"},
      {"GET /nothing HTTP/1.1", "HTTP/1.1 404 Not Found", "Not Found\n"},
      {"GET / HTTP/1.1", "HTTP/1.1 404 Not Found", "Not Found\n"},
      {"POST /status HTTP/1.1\r\nContent-Length: 0", "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed\n"},
      {"HEAD /status HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed\n"},
      {"GET /status", "HTTP/1.1 400 Bad Request", "Bad Request\n"},
      {"hello", "HTTP/1.1 400 Bad Request", "Bad Request\n"},
      {"GET /status SMTP/1.1", "HTTP/1.1 400 Bad Request", "Bad Request\n"},
  };
  for (const Case& c : cases) {
    const std::string answer = Answer(c.head, TwoPages());
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << c.head << "\n" << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    // The length must match the body exactly, such as 11 for {"ok":true} and 10 for "Not Found\n".
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos)
        << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
  }
  // "/" is no page either, yet the answer is the 405 with its Allow header, because the method is
  // checked first.
  EXPECT_NE(Answer("PUT / HTTP/1.1", TwoPages()).find("\r\nAllow: GET\r\n"), std::string::npos);
}

// The endpoint served on a thread of its own, on a free loopback port.
class EndpointTest : public ::testing::Test {
 protected:
  // Overrides address, port and stop interval whatever the caller passes. Call it once per test:
  // assigning to thread_ while it is joinable would terminate the program. A failed ASSERT here
  // leaves only this helper, not the test.
  void Serve(EndpointOptions options) {
    options.address = "127.0.0.1";
    options.port = 0;
    options.stop_check_interval = milliseconds(10);
    endpoint_ = std::make_unique<Endpoint>(TwoPages(), options);
    ASSERT_FALSE(endpoint_->Open());
    ASSERT_NE(endpoint_->Port(), 0);
    // Kept apart from the endpoint, whose own port goes back to 0 when Run() ends.
    port_ = endpoint_->Port();
    thread_ = std::thread([this] { endpoint_->Run([this] { return running_.load(); }); });
  }
  // Run() sees the flag at its next check, about 10 ms at most. The join must come before
  // endpoint_ is destroyed, as the thread uses it; a test that has already joined is skipped.
  void TearDown() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  // Sends `request` (then half-closes when asked) and reads until the endpoint closes.
  std::string Exchange(const std::string& request, bool half_close = false) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(socket, asio::buffer(request));
    if (half_close) socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::string answer;
    std::error_code ec;
    char buffer[4096];
    for (;;) {
      std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      // The endpoint's close arrives as an error (end of file), which is the normal way out; a
      // timeout without an answer gives "".
      if (ec) break;
      answer.append(buffer, n);
    }
    return answer;
  }

  std::unique_ptr<Endpoint> endpoint_;
  std::uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

TEST_F(EndpointTest, AnswersOneRequestPerConnectionAndCloses) {
  Serve({});
  const std::string answer = Exchange("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"ok\":true}")) << answer;
  // The head may come in pieces, its end split between them.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port_});
  // The end mark "\r\n\r\n" is spread over the last three pieces, so it is found only if the
  // search reaches back into bytes read earlier.
  for (std::string piece : {"GET /metrics HTTP/1.1\r\n", "Host: x\r", "\n\r", "\n"}) {
    asio::write(socket, asio::buffer(piece));
    // Makes separate reads likely but not certain; the expected answer is the same either way.
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::string pieces;
  std::error_code ec;
  char buffer[1024];
  // The comma makes the read happen first and ec decide after it, so nothing is appended from a
  // failed read.
  for (std::size_t n; (n = socket.read_some(asio::buffer(buffer), ec)), !ec;) pieces.append(buffer, n);
  EXPECT_TRUE(pieces.starts_with("HTTP/1.1 200 OK\r\n")) << pieces;
  EXPECT_TRUE(pieces.ends_with("m 1\n")) << pieces;
}

TEST_F(EndpointTest, RefusesALongHeadAndGivesUpOnASlowOne) {
  Serve({.max_request_bytes = 64, .read_timeout = milliseconds(100)});
  // 22 + 10 + 100 + 4 = 136 bytes against a limit of 64, so the endpoint stops at 65 bytes without
  // having seen the end.
  const std::string long_head = "GET /status HTTP/1.1\r\nX-Filler: " + std::string(100, 'x') + "\r\n\r\n";
  EXPECT_TRUE(Exchange(long_head).starts_with("HTTP/1.1 431 ")) << "over the limit";
  // 22 bytes are within the limit but lack the blank line, so the endpoint keeps reading until the
  // 100 ms deadline closes the connection.
  EXPECT_EQ(Exchange("GET /status HTTP/1.1\r\n"), "") << "incomplete at the timeout: closed unanswered";
  // The half-close reaches the endpoint as a read error, which closes the connection without
  // waiting for the deadline.
  EXPECT_EQ(Exchange("GET /status HTTP/1.1\r\n", true), "") << "ended by the client before the head was complete";
  EXPECT_TRUE(Exchange("GET /status HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n")) << "still serving";
}

TEST_F(EndpointTest, ABusyPortIsAnErrorAndRunEndsOnRequest) {
  Serve({});
  // Takes the port the first endpoint is listening on, so that Open() has to fail.
  Endpoint second(TwoPages(), {.address = "127.0.0.1", .port = port_});
  utilerror::Error err = second.Open();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("listen tcp 127.0.0.1:" + std::to_string(port_) + ": "), std::string::npos)
      << err.Message();
  // The callback never asks to stop, so only the check for an open acceptor lets this return.
  second.Run([] { return true; });  // not open: returns at once
  running_ = false;
  // Joined here so that Run() has finished and reset the port before it is read; TearDown() then
  // finds nothing to join.
  thread_.join();
  EXPECT_EQ(endpoint_->Port(), 0);
}

}  // namespace
}  // namespace health
