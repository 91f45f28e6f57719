/*
 * Checks the start-up helpers against a real folder and real loopback sockets. The port test holds
 * one port open, lets another go, and sends both through the check together with bad input, then
 * compares the results and the warnings in the service log.
 */
#include "cmd/service/lifecycle/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio.hpp>

#include "cmd/service/lifecycle/test_support.h"
#include "pkg/utiltest/system.h"

namespace lifecycle {
namespace {

using namespace lifecycle::testing;

TEST(WritePIDFileTest, DecimalWithoutLineEndReplacingAnOldFile) {
  InstallRoot root;
  // Longer than the new text, so a write that did not truncate would leave a tail behind "4242".
  WriteFile(root / "bin" / "service.pid", "999999999 old content");
  ASSERT_FALSE(WritePIDFile((root / "bin").string(), 4242));
  EXPECT_EQ(ReadFile(root / "bin" / "service.pid"), "4242");
  struct stat st;
  ASSERT_EQ(stat((root / "bin" / "service.pid").string().c_str(), &st), 0);
  if (utiltest::kPosixFileModes) {
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  // Opening the stream does not create the missing folder, so an error comes back.
  EXPECT_TRUE(WritePIDFile((root / "absent").string(), 1));
}

TEST(BindAddressTest, LoopbackUnlessConfigured) {
  configuration::ExporterConfiguration record;
  EXPECT_EQ(BindAddress(record), "127.0.0.1");
  record.Agent_bind_address = "0.0.0.0";
  EXPECT_EQ(BindAddress(record), "0.0.0.0");
}

TEST(CheckPortAvailableForCommunicationTest, FreeBusyAndInvalid) {
  InstallRoot root;
  platform::FakeServiceSupport fake;
  ServiceContext ctx(PathsOf(root), ShortTiming(), fake);
  ASSERT_FALSE(ctx.servicelogger.Start());

  // A port held by a listener of the test.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor listens from here to the end of the
  // test, which keeps that port busy for the second case.
  asio::ip::tcp::acceptor busy(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int busy_port = busy.local_endpoint().port();
  // A port that was free a moment ago.
  int free_port = 0;
  {
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    free_port = probe.local_endpoint().port();
  }
  // want_warning is the start of the text inside the brackets; an empty one means that no warning
  // is looked for.
  struct Case {
    std::string host;
    int64_t port;
    bool want;
    std::string want_warning;
  } cases[] = {
      {"127.0.0.1", free_port, true, ""},
      {"127.0.0.1", busy_port, false,
       // Windows names a port bound for exclusive use "access denied".
       "listen tcp 127.0.0.1:" + std::to_string(busy_port) + (utiltest::kWindows ? ": " : ": Address already in use")},
      {"127.0.0.1", 70000, false, "listen tcp 127.0.0.1:70000: invalid port"},
      {"not-an-address", free_port, false, "listen tcp not-an-address:" + std::to_string(free_port) + ": invalid address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(CheckPortAvailableForCommunication(ctx.servicelogger, c.host, c.port), c.want);
  }
  // The log is stopped before its file is read, so the lines of all cases are in it.
  ctx.servicelogger.Stop();
  std::string log = ReadFile(root / "logs" / "service" / "service.log");
  // Three of the four cases fail with one warning each; the free port adds none.
  EXPECT_EQ(Count(log, "[WARNING]\t"), 3u) << log;
  for (const Case& c : cases) {
    if (!c.want_warning.empty()) {
      EXPECT_NE(log.find("\tTCP listen failed for service communication [" + c.want_warning), std::string::npos)
          << c.want_warning << "\n" << log;
    }
  }
}

}  // namespace
}  // namespace lifecycle
