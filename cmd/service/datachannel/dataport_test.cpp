#include "cmd/service/datachannel/dataport.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/service/agentport/linecollector.h"
#include "cmd/service/agentport/port_test_util.h"
#include "pkg/utilstd/base64.h"
#include "pkg/utiltest/capture_log.h"
#include "pkg/utiltest/eventually.h"

namespace datachannel {
namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;
using agentport::testing::ClosedByService;
using utiltest::Eventually;

class DataPortTest : public ::testing::Test {
 protected:
  void StartPort(DataPortOptions options = {}) {
    options.port = 0;
    options.stop_check_interval = milliseconds(5);
    port_.Start(capture_.log(), storage_, shutdown_, options);
  }

  tcp::socket Connect() { return agentport::testing::Connect(io_, port_->Port()); }

  asio::io_context io_;
  utiltest::CaptureLog capture_;
  DataStorageQueue storage_{kDataStorageQueueCapacity};
  utilshutdown::ShutdownHandler shutdown_;
  agentport::testing::ServedPort<DataCommunication> port_;
};

TEST_F(DataPortTest, TakesTheFirstLineOfEachConnection) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // written with a pause between them
    std::string queued;               // empty: nothing queued
    std::string info;                 // expected INFO message
  };
  const std::vector<Case> cases = {
      {"line feed", {"cGF5bG9hZA==\n"}, "cGF5bG9hZA==\n", ""},
      {"carriage return and line feed", {"cGF5bG9hZA==\r\n"}, "cGF5bG9hZA==\r\n", ""},
      {"two lines", {"Zmlyc3RsaW5l\nc2Vjb25kbGluZQ==\n"}, "Zmlyc3RsaW5l\n", ""},
      {"line in pieces", {"cGF5", "bG9h", "ZA==\n"}, "cGF5bG9hZA==\n", ""},
      {"agent message", {"message:agent up\n"}, "", "message:agent up"},
  };
  StartPort();
  for (const Case& c : cases) {
    tcp::socket socket = Connect();
    agentport::testing::WriteInPieces(socket, c.writes);
    EXPECT_TRUE(ClosedByService(socket)) << c.name;
    if (!c.queued.empty()) {
      std::optional<std::string> line = storage_.DequeueWait(std::chrono::seconds(10));
      ASSERT_TRUE(line.has_value()) << c.name;
      EXPECT_EQ(*line, c.queued) << c.name;
    }
    if (!c.info.empty()) {
      EXPECT_TRUE(capture_.WaitFor("INFO", c.info)) << c.name;
    }
  }
  EXPECT_EQ(storage_.Size(), 0u);
  EXPECT_EQ(capture_.Count("WARNING", ""), 0);
  EXPECT_EQ(capture_.Count("INFO", "Service data communication started listening"), 1);
}

TEST_F(DataPortTest, ShortLinesAreIgnored) {
  StartPort();
  tcp::socket socket = Connect();
  asio::write(socket, asio::buffer(std::string("abcdefg\n")));
  EXPECT_TRUE(ClosedByService(socket));
  // A later full line is the first thing queued.
  tcp::socket next = Connect();
  asio::write(next, asio::buffer(std::string("bGF0ZXJsaW5l\n")));
  std::optional<std::string> line = storage_.DequeueWait(std::chrono::seconds(10));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "bGF0ZXJsaW5l\n");
  EXPECT_EQ(capture_.Count("WARNING", ""), 0);
}

TEST_F(DataPortTest, ConnectionsWithoutALineAreDropped) {
  struct Case {
    const char* name;
    std::string sent;
    bool hold_open;       // keep the connection open instead of closing it
    std::string reason;   // inside "Reading failed in service data communication [...]"
  };
  const std::vector<Case> cases = {
      {"closed before the line feed", "cGF5bG9hZA==", false, "EOF"},
      {"closed without a byte", "", false, "EOF"},
      {"line too long", std::string(200, 'A') + "\n", true, agentport::LineTooLongText(64)},
      {"read limit passed", "cGF5", true, "i/o timeout"},
  };
  DataPortOptions options;
  options.max_line_bytes = 64;
  options.read_time_limit = milliseconds(100);
  StartPort(options);
  for (const Case& c : cases) {
    tcp::socket socket = Connect();
    if (!c.sent.empty()) asio::write(socket, asio::buffer(c.sent));
    if (!c.hold_open) socket.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(capture_.WaitFor("WARNING", "Reading failed in service data communication [" + c.reason + "]"))
        << c.name;
    EXPECT_TRUE(ClosedByService(socket)) << c.name;
  }
  EXPECT_EQ(storage_.Size(), 0u);
  EXPECT_TRUE(Eventually([this] { return port_->OpenConnections() == 0; }));
}

TEST_F(DataPortTest, RefusesConnectionsBeyondTheCapAndServesLaterOnes) {
  DataPortOptions options;
  options.read_time_limit = std::chrono::minutes(5);  // the idle ones must stay
  StartPort(options);
  std::vector<tcp::socket> idle;
  for (std::size_t i = 0; i < kMaxConnectionJobs; ++i) {
    idle.push_back(Connect());
    asio::write(idle.back(), asio::buffer(std::string("cGFy")));  // incomplete line
  }
  ASSERT_TRUE(Eventually([this] { return port_->OpenConnections() == kMaxConnectionJobs; }));

  tcp::socket refused = Connect();
  std::error_code ignored;  // the service may already have closed it
  asio::write(refused, asio::buffer(std::string("cmVmdXNlZA==\n")), ignored);
  EXPECT_TRUE(ClosedByService(refused));
  EXPECT_TRUE(capture_.WaitFor(
      "WARNING",
      "service data communication failed [all workers under rm_datacommunication routine manager are busy]"));

  // One job ends; the next connection is served.
  asio::write(idle.front(), asio::buffer(std::string("dGhlIGVuZA==\n")));
  std::optional<std::string> finished = storage_.DequeueWait(std::chrono::seconds(10));
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(*finished, "cGFydGhlIGVuZA==\n");
  ASSERT_TRUE(Eventually([this] { return port_->OpenConnections() == kMaxConnectionJobs - 1; }));

  tcp::socket later = Connect();
  asio::write(later, asio::buffer(std::string("c2VydmVk\n")));
  std::optional<std::string> served = storage_.DequeueWait(std::chrono::seconds(10));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(*served, "c2VydmVk\n");
  EXPECT_EQ(capture_.Count("WARNING", "service data communication failed"), 1);
}

// More agents than the storage queue has room for: the port holds the rest
// back (they wait, unrefused, with their lines sent) and takes them as the
// queue is drained, so every line arrives and none is refused.
TEST_F(DataPortTest, HoldsAgentsBackWhileTheQueueIsFull) {
  constexpr std::size_t kCapacity = 4;
  constexpr int kAgents = 40;
  DataStorageQueue small(kCapacity);
  DataPortOptions options;
  options.port = 0;
  options.stop_check_interval = milliseconds(5);
  agentport::testing::ServedPort<DataCommunication> port;
  port.Start(capture_.log(), small, shutdown_, options);
  std::vector<tcp::socket> agents;
  std::vector<std::string> sent;
  for (int i = 0; i < kAgents; ++i) {
    sent.push_back(utilstd::EncodeBase64("line " + std::to_string(i)) + "\n");
    agents.push_back(agentport::testing::Connect(io_, port->Port()));
    asio::write(agents.back(), asio::buffer(sent.back()));
  }
  ASSERT_TRUE(Eventually([&] { return small.Size() == kCapacity; }));
  std::this_thread::sleep_for(milliseconds(50));  // time to take one too many
  EXPECT_EQ(small.Size(), kCapacity);

  std::vector<std::string> received;
  while (received.size() < sent.size()) {
    std::optional<std::string> line = small.DequeueWait(std::chrono::seconds(10));
    ASSERT_TRUE(line.has_value()) << received.size() << " lines received";
    received.push_back(*line);
  }
  EXPECT_EQ(received, sent);  // one by one, in the order the agents came
  for (tcp::socket& agent : agents) EXPECT_TRUE(ClosedByService(agent));
  EXPECT_EQ(capture_.Count("WARNING", ""), 0);
}

TEST_F(DataPortTest, StopsOnRequestAndOnItsFlag) {
  for (bool by_flag : {false, true}) {
    StartPort();
    tcp::socket idle = Connect();  // an open connection does not hold the stop
    asio::write(idle, asio::buffer(std::string("cGFy")));
    ASSERT_TRUE(Eventually([this] { return port_->OpenConnections() == 1; }));
    if (by_flag) {
      shutdown_.NotifyAllListeners();
    } else {
      port_->Stop();
    }
    EXPECT_FALSE(port_.Join());
    EXPECT_TRUE(ClosedByService(idle));
    port_.Reset();
  }
}

TEST_F(DataPortTest, ListenFailureIsLoggedAndReturned) {
  tcp::acceptor taken(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t busy = taken.local_endpoint().port();
  EXPECT_TRUE(CheckPortFree("127.0.0.1", busy));

  DataPortOptions options;
  options.port = busy;
  DataCommunication port(capture_.log(), storage_, shutdown_, options);
  utilerror::Error err = port.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(capture_.Count("WARNING", "TCP listen failed in service data communication [" + err.Message() + "]"),
            1);
  EXPECT_EQ(capture_.Count("INFO", "Service data communication started listening"), 0);

  taken.close();
  EXPECT_FALSE(CheckPortFree("127.0.0.1", busy));
  EXPECT_TRUE(CheckPortFree("not-an-address", busy));
}

}  // namespace
}  // namespace datachannel
