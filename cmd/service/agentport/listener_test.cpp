#include "cmd/service/agentport/listener.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/service/agentport/linecollector.h"
#include "cmd/service/agentport/port_test_util.h"
#include "pkg/utiltest/capture_log.h"
#include "pkg/utiltest/eventually.h"

namespace agentport {
namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;
using testing::ReadToEnd;
using utiltest::Eventually;

const ListenerTexts kTexts{"sl_testport",
                           "rm_testport",
                           "test port started",
                           "listen failed [%v]",
                           "accept failed [%v]",
                           "test port refused [%v]",
                           "reading failed [%v]"};

// Answers every line with "got " + the line, or closes it unanswered; counts
// what runs after an answer.
class RecordingHandler : public ConnectionHandler {
 public:
  void LineReceived(Connection& connection, std::string line) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    }
    if (!answer_) return;  // left alone: closed by the frame
    std::string reply = big_answer_ > 0 ? std::string(big_answer_, 'x') : "got " + line;
    connection.Answer(std::move(reply), [this] { ++after_answer_; });
  }
  void Refused(Connection& connection) override {
    ++refused_;
    if (answer_) connection.Answer("busy");
  }

  // Room for `room` lines when limited; the port's last question and the
  // wake-up it left are kept.
  bool HasRoomFor(std::size_t lines, const std::function<void()>& wake) override {
    std::lock_guard<std::mutex> lock(mu_);
    asked_ = lines;
    if (!room_ || lines <= *room_) return true;
    wake_ = wake;
    return false;
  }
  // Sets the room; `wake`: calls the port's wake-up, when it left one.
  void SetRoom(std::optional<std::size_t> room, bool wake = true) {
    std::function<void()> pending;
    {
      std::lock_guard<std::mutex> lock(mu_);
      room_ = room;
      if (wake) {
        pending = std::move(wake_);
        wake_ = nullptr;
      }
    }
    if (pending) pending();
  }
  // The number of lines the port last asked room for, once it is paused.
  std::optional<std::size_t> PausedAsking() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!wake_) return std::nullopt;
    return asked_;
  }
  std::function<void()> TakeWake() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(wake_);
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  bool answer_ = false;
  std::size_t big_answer_ = 0;  // answer this many bytes instead
  std::atomic<int> refused_{0};
  std::atomic<int> after_answer_{0};

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::optional<std::size_t> room_;  // none: no limit
  std::size_t asked_ = 0;
  std::function<void()> wake_;
};

class ListenerTest : public ::testing::Test {
 protected:
  void StartPort(ListenerOptions options = {}, AcceptCall accept = Accept) {
    options.port = 0;
    options.stop_check_interval = milliseconds(5);
    options.accept_retry_delay = milliseconds(5);
    options.counters = &counters_;
    listener_.Start(capture_.log(), shutdown_, handler_, options, kTexts, std::move(accept));
  }

  void TearDown() override {
    listener_.Reset();
    EXPECT_FALSE(listener_.Join());
  }

  tcp::socket Connect() { return testing::Connect(io_, listener_->Port()); }

  asio::io_context io_;
  utiltest::CaptureLog capture_;
  utilshutdown::ShutdownHandler shutdown_;
  RecordingHandler handler_;
  health::PortCounters counters_;
  testing::ServedPort<Listener> listener_;
};

TEST_F(ListenerTest, HandsEachCompleteLineToTheHandlerAndWritesItsAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // written with a pause between them
    std::string line;
  };
  const std::vector<Case> cases = {
      {"complete at once", {"hello\nrest"}, "hello\n"},
      {"in pieces", {"hel", "lo", "\n"}, "hello\n"},
      {"empty line", {"\n"}, "\n"},
  };
  handler_.answer_ = true;
  StartPort();
  int answered = 0;
  for (const Case& c : cases) {
    tcp::socket socket = Connect();
    testing::WriteInPieces(socket, c.writes);
    EXPECT_EQ(ReadToEnd(socket), "got " + c.line) << c.name;
    ++answered;
    EXPECT_TRUE(Eventually([&] { return handler_.after_answer_.load() == answered; })) << c.name;
    EXPECT_EQ(handler_.Lines().back(), c.line) << c.name;
  }
  EXPECT_EQ(capture_.Count("WARNING", ""), 0);
  EXPECT_EQ(capture_.Count("INFO", "test port started"), 1);
  EXPECT_TRUE(Eventually([this] { return listener_->Open() == 0; }));
}

TEST_F(ListenerTest, ConnectionsWithoutALineAreLoggedAndClosed) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written with a pause between them
    bool hold_open;                   // keep the connection open instead of closing it
    std::string reason;               // inside "reading failed [...]"
  };
  const std::vector<Case> cases = {
      {"closed before the line feed", {"partial"}, false, "EOF"},
      {"closed while waiting", {"partial", "more"}, false, "EOF"},
      {"closed without a byte", {}, false, "EOF"},
      {"line too long at once", {std::string(200, 'A') + "\n"}, true, LineTooLongText(64)},
      {"line too long in pieces", {std::string(60, 'A'), std::string(10, 'A')}, true, LineTooLongText(64)},
      {"read limit passed", {"partial"}, true, "i/o timeout"},
  };
  StartPort({.read_time_limit = milliseconds(100), .max_line_bytes = 64});
  for (const Case& c : cases) {
    tcp::socket socket = Connect();
    testing::WriteInPieces(socket, c.pieces);
    if (!c.hold_open) socket.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(capture_.WaitFor("WARNING", "reading failed [" + c.reason + "]")) << c.name;
    EXPECT_EQ(ReadToEnd(socket), "") << c.name;
  }
  EXPECT_TRUE(handler_.Lines().empty());
  EXPECT_TRUE(Eventually([this] { return listener_->Open() == 0; }));
  EXPECT_EQ(capture_.Count("WARNING", "reading failed"), static_cast<int>(cases.size()));
  EXPECT_EQ(health::Read(counters_.accepted), cases.size());
  EXPECT_EQ(health::Read(counters_.read_failures), cases.size());
  EXPECT_EQ(health::Read(counters_.too_long), 2u);
  EXPECT_EQ(health::Read(counters_.lines), 0u);
}

TEST_F(ListenerTest, RefusesConnectionsBeyondTheCapAndServesLaterOnes) {
  handler_.answer_ = true;
  StartPort({.max_connections = 2, .read_time_limit = std::chrono::minutes(5)});  // the idle ones must stay
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(Connect());
    asio::write(idle.back(), asio::buffer(std::string("idle")));  // incomplete line
  }
  ASSERT_TRUE(Eventually([this] { return listener_->Open() == 2; }));

  tcp::socket refused = Connect();
  EXPECT_EQ(ReadToEnd(refused), "busy");  // the handler's refusal answer
  EXPECT_EQ(handler_.refused_.load(), 1);
  EXPECT_TRUE(
      capture_.WaitFor("WARNING", "test port refused [all workers under rm_testport routine manager are busy]"));

  // One connection ends; the next one is served.
  asio::write(idle.front(), asio::buffer(std::string("\n")));
  EXPECT_EQ(ReadToEnd(idle.front()), "got idle\n");
  ASSERT_TRUE(Eventually([this] { return listener_->Open() == 1; }));
  tcp::socket later = Connect();
  asio::write(later, asio::buffer(std::string("later\n")));
  EXPECT_EQ(ReadToEnd(later), "got later\n");
  EXPECT_EQ(handler_.refused_.load(), 1);
  EXPECT_EQ(capture_.Count("WARNING", "test port refused"), 1);
  EXPECT_EQ(health::Read(counters_.accepted), 3u);
  EXPECT_EQ(health::Read(counters_.refused), 1u);
  EXPECT_EQ(health::Read(counters_.lines), 2u);
}

// Without room for one line per connection in progress plus one the port
// takes no connection: agents wait in the listen backlog, unrefused, their
// lines already sent, until the handler's wake-up.
TEST_F(ListenerTest, PausedPortResumesWhenRoomFrees) {
  handler_.SetRoom(1);
  StartPort({.read_time_limit = std::chrono::minutes(5)});  // the idle one must stay
  tcp::socket idle = Connect();
  asio::write(idle, asio::buffer(std::string("idle")));  // incomplete: in progress
  ASSERT_TRUE(Eventually([this] { return listener_->Open() == 1; }));

  std::vector<tcp::socket> waiting;
  for (const char* line : {"one\n", "two\n", "three\n"}) {
    waiting.push_back(Connect());
    asio::write(waiting.back(), asio::buffer(std::string(line)));
  }
  ASSERT_TRUE(Eventually([this] { return handler_.PausedAsking() == 2u; }));
  EXPECT_EQ(listener_->Open(), 1u);
  EXPECT_TRUE(handler_.Lines().empty());

  handler_.SetRoom(2, false);  // room, but no wake-up yet: still paused
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(handler_.Lines().empty());

  handler_.SetRoom(std::nullopt);
  ASSERT_TRUE(Eventually([this] { return handler_.Lines().size() == 3; }));
  for (tcp::socket& socket : waiting) EXPECT_EQ(ReadToEnd(socket), "");
  EXPECT_EQ(handler_.Lines(), (std::vector<std::string>{"one\n", "two\n", "three\n"}));
  EXPECT_EQ(handler_.refused_.load(), 0);
  EXPECT_EQ(capture_.Count("WARNING", ""), 0);
}

// A pause holds up neither kind of stop; a wake-up that comes after the port
// has stopped (or is gone) does nothing.
TEST_F(ListenerTest, StopsWhilePaused) {
  for (bool by_flag : {false, true}) {
    SCOPED_TRACE(by_flag ? "by flag" : "by Stop()");
    utilshutdown::ShutdownHandler shutdown;
    testing::ServedPort<Listener> port;
    handler_.SetRoom(0);
    ListenerOptions options;
    options.stop_check_interval = milliseconds(5);
    port.Start(capture_.log(), shutdown, handler_, options, kTexts);
    tcp::socket waiting = testing::Connect(io_, port->Port());
    asio::write(waiting, asio::buffer(std::string("line\n")));
    ASSERT_TRUE(Eventually([this] { return handler_.PausedAsking().has_value(); }));
    if (by_flag) {
      shutdown.NotifyAllListeners();
    } else {
      port->Stop();
    }
    EXPECT_FALSE(port.Join());
    std::function<void()> late = handler_.TakeWake();
    ASSERT_TRUE(late);
    late();
    port.Reset();
    late();
    EXPECT_TRUE(handler_.Lines().empty());
  }
}

TEST_F(ListenerTest, AnAnswerTheAgentDoesNotReadIsGivenUpAtTheDeadline) {
  handler_.answer_ = true;
  handler_.big_answer_ = 32 * 1024 * 1024;  // more than the socket buffers hold
  StartPort({.read_time_limit = milliseconds(200)});
  tcp::socket socket(io_);
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(4096));  // no growing receive window
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener_->Port()));
  asio::write(socket, asio::buffer(std::string("query\n")));
  ASSERT_TRUE(Eventually([this] { return handler_.after_answer_.load() == 1; }));  // runs all the same
  EXPECT_TRUE(Eventually([this] { return listener_->Open() == 0; }));
  EXPECT_EQ(capture_.Count("WARNING", ""), 0);  // not a reading failure
}

TEST_F(ListenerTest, AcceptFailuresAreRetried) {
  // The listener's own failure (no free handles) is logged and retried after
  // a pause; a connection that vanished before it was taken is passed over
  // quietly; the queued connection is served in the end. The codes are the
  // system's own.
#ifdef _WIN32
  const std::error_code no_handles(WSAEMFILE, std::system_category());
  const std::error_code vanished(WSAECONNABORTED, std::system_category());
#else
  const std::error_code no_handles(EMFILE, std::system_category());
  const std::error_code vanished(ECONNABORTED, std::system_category());
#endif
  std::atomic<int> calls{0};
  AcceptCall flaky = [&](Handle listening, Handle& accepted) {
    switch (calls++) {
      case 0:
        return no_handles;
      case 1:
        return vanished;
      default:
        return Accept(listening, accepted);
    }
  };
  handler_.answer_ = true;
  StartPort({}, flaky);
  tcp::socket socket = Connect();
  asio::write(socket, asio::buffer(std::string("after retry\n")));
  EXPECT_EQ(ReadToEnd(socket), "got after retry\n");
  EXPECT_GE(calls.load(), 3);
  EXPECT_EQ(capture_.Count("WARNING", "accept failed [" + no_handles.message() + "]"), 1);
  EXPECT_EQ(capture_.Count("WARNING", "accept failed"), 1);
}

TEST_F(ListenerTest, StoppingDropsTheConnectionsStillOpen) {
  StartPort();
  tcp::socket idle = Connect();
  asio::write(idle, asio::buffer(std::string("partial")));
  ASSERT_TRUE(Eventually([this] { return listener_->Open() == 1; }));
  shutdown_.NotifyAllListeners();
  EXPECT_FALSE(listener_.Join());
  EXPECT_EQ(ReadToEnd(idle), "");
  EXPECT_EQ(listener_->Open(), 0u);  // the slot went back with the connection
  EXPECT_EQ(listener_->Port(), 0);
}

}  // namespace
}  // namespace agentport
