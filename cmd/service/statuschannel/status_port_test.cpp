#include "cmd/service/statuschannel/status_port.h"

#include <future>
#include <thread>

#include "cmd/service/agentport/port_test_util.h"
#include "cmd/service/statuschannel/test_support.h"
#include "pkg/utiltest/eventually.h"

namespace statuschannel {
namespace {

using namespace std::chrono_literals;
using agentport::testing::ReadToEnd;
using testing::Query;

class PortTest : public testing::ExchangeFixture {
 protected:
  void StartPort(StatusPortOptions options) {
    options.bind_address = "127.0.0.1";
    options.port = 0;
    options.stop_check_interval = 10ms;
    port_.Start(*log_, *exchange_, shutdown_, options);
  }
  void TearDown() override {
    if (port_) {
      shutdown_.NotifyAllListeners();
      EXPECT_FALSE(port_.Join());
      port_.Reset();
    }
    ExchangeFixture::TearDown();
  }
  asio::ip::tcp::socket Connect() { return agentport::testing::Connect(io_, port_->Port()); }
  // Sends `bytes` and reads until the service closes.
  std::string Exchange(const std::string& bytes) {
    asio::ip::tcp::socket s = Connect();
    asio::write(s, asio::buffer(bytes));
    return ReadToEnd(s);
  }

  asio::io_context io_;
  utilshutdown::ShutdownHandler shutdown_;
  agentport::testing::ServedPort<StatusCommunication> port_;
};

TEST_F(PortTest, OneExchangePerConnection) {
  StartPort({});
  struct Case {
    const char* name;
    std::string sent;
    bool replied;
  };
  const Case cases[] = {
      {"query", Query() + "\n", true},
      {"query in pieces with more after the line", Query() + "\nsecond line\n", true},
      {"not JSON", "hello\n", false},
  };
  for (const Case& c : cases) {
    std::string reply = Exchange(c.sent);
    if (c.replied) {
      EXPECT_EQ(reply.rfind("{\"fernhollow.log.level\":\"\",\"instance.id\":\"\",\"instance.status\":910,", 0), 0u)
          << c.name << ": " << reply;
      EXPECT_EQ(reply.back(), '}') << c.name;  // no line end
    } else {
      EXPECT_EQ(reply, "") << c.name;
    }
  }
  EXPECT_EQ(Launched(), 1u);  // the second query found the identifier waiting
}

TEST_F(PortTest, ReplyIsWrittenBeforeTheConnectStarts) {
  std::promise<void> reply_read;
  std::shared_future<void> seen = reply_read.get_future().share();
  std::atomic<bool> reply_before_connect{false};
  on_launch_ = [&] { reply_before_connect = seen.wait_for(10s) == std::future_status::ready; };
  StartPort({});
  asio::ip::tcp::socket s = Connect();
  asio::write(s, asio::buffer(Query() + "\n"));
  std::string reply = ReadToEnd(s);
  reply_read.set_value();
  EXPECT_FALSE(reply.empty());
  ASSERT_TRUE(utiltest::Eventually([this] { return Launched() != 0; }));
  EXPECT_TRUE(reply_before_connect);
}

TEST_F(PortTest, IncompleteLineTimesOutWithoutReply) {
  StatusPortOptions options;
  options.read_time_limit = 30ms;
  StartPort(options);
  asio::ip::tcp::socket s = Connect();
  asio::write(s, asio::buffer(std::string("{\"connect_info\":")));
  EXPECT_EQ(ReadToEnd(s), "");
  asio::ip::tcp::socket closed = Connect();
  asio::write(closed, asio::buffer(std::string("{\"conn")));
  closed.shutdown(asio::socket_base::shutdown_send);
  EXPECT_EQ(ReadToEnd(closed), "");
  const std::string log = LogText();
  EXPECT_NE(log.find("Reading failed in service status communication [i/o timeout]"), std::string::npos);
  EXPECT_NE(log.find("Reading failed in service status communication [EOF]"), std::string::npos);
  EXPECT_NE(log.find("Service status communication started listening"), std::string::npos);
}

TEST_F(PortTest, ConnectionBeyondTheJobLimitGetsTheDefaultReply) {
  StatusPortOptions options;
  options.max_connections = 1;
  StartPort(options);
  asio::ip::tcp::socket holder = Connect();  // occupies the only job
  ASSERT_TRUE(utiltest::Eventually([this] { return port_->OpenJobs() != 0; }));
  std::string reply = Exchange(Query() + "\n");
  EXPECT_NE(reply.find("\"instance.status\":910"), std::string::npos) << reply;
  EXPECT_EQ(Launched(), 0u);
  EXPECT_NE(LogText().find("service status communication failed [all workers under rm_statuscommunication routine "
                           "manager are busy]"),
            std::string::npos);
}

TEST(StatusPort, BusyPortIsReported) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  utiltest::TempRoot root;
  utillogger::Log log("service.log", (root / "logs").string(), utillogger::DEV);
  ASSERT_FALSE(log.Start());
  serviceconfig::ConfigStore config{serviceconfig::ServiceConfig{}};
  instanceconfig::InstanceConfigurationStore store(root.string(), log);
  serviceconnect::ConnectWaitList waiting;
  StatusExchange exchange(log, config, store, waiting, [](auto, auto) {});
  utilshutdown::ShutdownHandler shutdown;
  StatusPortOptions options;
  options.port = taken.local_endpoint().port();
  StatusCommunication port(log, exchange, shutdown, options);
  EXPECT_TRUE(port.Start());
  log.Stop();
  EXPECT_NE(utiltest::ReadFile(root / "logs" / "service.log").find("TCP listen failed in service status communication ["),
            std::string::npos);
}

}  // namespace
}  // namespace statuschannel
