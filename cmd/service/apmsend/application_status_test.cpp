/*
 * Checks ApplicationStatus against real loopback sockets and ApplicationAddress on plain strings.
 * LoopbackPort supplies a port that is either listening or just released, the fixture registers it
 * in a store under a temporary root, and the captured log shows whether a warning was written.
 */
#include "cmd/service/apmsend/application_status.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <optional>

#include "pkg/utiltest/capture_log.h"
#include "pkg/utiltest/temp_root.h"

namespace apmsend {
namespace {

using asio::ip::tcp;

// A port on `address` that listens for as long as the object lives, or that
// was free a moment ago when `listen` is false.
class LoopbackPort {
 public:
  // Binding to port 0 lets the system pick a port, which is then read back. Any failed step leaves
  // port_ empty, which tells the test that the address cannot be used here.
  LoopbackPort(const char* address, bool listen) : acceptor_(io_) {
    asio::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec && listen) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;
    port_ = acceptor_.local_endpoint().port();
    // Closed only after the port number was read, since a closed acceptor has no local endpoint to
    // ask.
    if (!listen) acceptor_.close();
  }
  std::optional<int> port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<int> port_;
};

class ApplicationStatusTest : public ::testing::Test {
 protected:
  void Register(const std::string& id, const std::string& host, int64_t port) {
    response::InstanceInformation information;
    information.Instance_identifier = "PHP-Shop-" + host + "-" + std::to_string(port);
    information.Hostname = host;
    information.Port = port;
    store_.CreateInstanceDetails(id, information);
  }

  utiltest::CaptureLog capture_;
  utiltest::TempRoot root_;
  instanceconfig::InstanceConfigurationStore store_{root_.path().string(), capture_.log()};
  ApplicationStatus status_{store_, capture_.log()};
};

TEST_F(ApplicationStatusTest, ConnectsToTheRegisteredAddress) {
  struct Case {
    const char* name;
    const char* host;
    bool listening;
  };
  const Case cases[] = {
      {"IPv4 listener", "127.0.0.1", true},
      {"IPv6 listener", "::1", true},
      {"closed IPv4 port", "127.0.0.1", false},
      {"closed IPv6 port", "::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPort port(c.host, c.listening);
    // A machine without IPv6 loopback, for example, skips those cases instead of failing them.
    if (!port.port()) {
      std::printf("skipped: no loopback address %s here\n", c.host);
      continue;
    }
    // The log is shared by all cases, so each case needs its own id for the warning count of 0 or
    // 1 to be its own.
    const std::string id = std::string("instance-with-a-long-id-") + c.name;
    Register(id, c.host, *port.port());
    EXPECT_EQ(status_.CheckApplicationStatus(id), c.listening);
    EXPECT_EQ(capture_.Count("WARNING", "Unable to communicate with " + id + " ["), c.listening ? 0 : 1);
  }
}

TEST_F(ApplicationStatusTest, PortZeroAndUnregisteredInstancesAnswer) {
  Register("port-zero-instance", "127.0.0.1", 0);
  EXPECT_TRUE(status_.CheckApplicationStatus("port-zero-instance"));
  // No registration was made for this id, so the result rests on the store's answer having port 0.
  EXPECT_TRUE(status_.CheckApplicationStatus("never-registered"));
  capture_.Flush();
  EXPECT_EQ(capture_.Count("WARNING", ""), 0);
}

TEST(ApplicationAddressTest, HostsWithColonsAreBracketed) {
  EXPECT_EQ(ApplicationAddress("127.0.0.1", 8080), "127.0.0.1:8080");
  EXPECT_EQ(ApplicationAddress("::1", 8080), "[::1]:8080");
}

}  // namespace
}  // namespace apmsend
