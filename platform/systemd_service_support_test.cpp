#include "platform/systemd_service_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace platform {
namespace {

ServiceStatus Status(ServiceState state, uint32_t accepts = kAcceptNone) {
  ServiceStatus s;
  s.state = state;
  s.accepts = accepts;
  return s;
}

TEST(SystemdServiceSupportTest, NotificationTexts) {
  struct Case {
    ServiceState state;
    const char* want;
  } cases[] = {
      {ServiceState::kStartPending, "STATUS=Starting"},
      {ServiceState::kRunning, "READY=1\nSTATUS=Running"},
      {ServiceState::kPaused, "STATUS=Paused"},
      {ServiceState::kStopPending, "STOPPING=1\nSTATUS=Stopping"},
      {ServiceState::kStopped, "STATUS=Stopped"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SystemdServiceSupport::NotificationFor(Status(c.state)), c.want);
  }
}

TEST(SystemdServiceSupportTest, ServiceOnlyWithANotifySocket) {
  SignalRouter signals;
  SystemdServiceSupport console("", signals);
  SystemdServiceSupport service("@somewhere", signals);
  ASSERT_TRUE(console.IsService().ok());
  EXPECT_FALSE(*console.IsService());
  EXPECT_TRUE(*service.IsService());
  ServiceSupport& base = console;
  class Never : public ServiceHandler {
   public:
    HandlerResult Execute(const std::vector<std::string>&, ControlRequests&, StatusReporter&) override {
      ADD_FAILURE() << "handler must not run";
      return {};
    }
  } never;
  EXPECT_TRUE(base.Run("svc", never));
}

// A handler that reports the usual states and waits for one request.
class OneRequestHandler : public ServiceHandler {
 public:
  HandlerResult Execute(const std::vector<std::string>& args, ControlRequests& requests,
                        StatusReporter& status) override {
    args_ = args;
    status.Report(Status(ServiceState::kStartPending));
    status.Report(Status(ServiceState::kRunning, kAcceptStop | kAcceptShutdown));
    {
      std::lock_guard<std::mutex> lock(mu_);
      running_ = true;
    }
    cv_.notify_all();
    request_ = requests.Next();
    status.Report(Status(ServiceState::kStopPending));
    return {};
  }
  void WaitRunning() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return running_; });
  }
  std::vector<std::string> args_;
  std::optional<ChangeRequest> request_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
};

TEST(SystemdServiceSupportTest, TermBecomesStopAndStatesAreNotified) {
  std::string name = "@apm-systemd-test-" + std::to_string(getpid());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  address.sun_path[0] = '\0';
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size())),
            0);

  SignalRouter signals;
  bool fallback = false;
  signals.Push([&](int) { return fallback = true; });
  SystemdServiceSupport support(name, signals);
  OneRequestHandler handler;
  std::thread dispatcher([&] { EXPECT_FALSE(support.Run("QLMTBrightQuay", handler)); });
  handler.WaitRunning();
  EXPECT_TRUE(signals.Deliver(SIGUSR1));  // not the dispatcher's: falls through
  EXPECT_TRUE(fallback);
  fallback = false;
  EXPECT_TRUE(signals.Deliver(SIGTERM));
  dispatcher.join();
  EXPECT_FALSE(fallback);

  ASSERT_TRUE(handler.request_.has_value());
  EXPECT_EQ(handler.request_->cmd, ControlCode::kStop);
  EXPECT_EQ(handler.request_->context, static_cast<uint32_t>(SIGTERM));
  EXPECT_EQ(handler.request_->current_status.state, ServiceState::kRunning);
  EXPECT_EQ(handler.args_, std::vector<std::string>{"QLMTBrightQuay"});

  std::vector<std::string> got;
  char buffer[512];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) >= 0) got.emplace_back(buffer, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(got, (std::vector<std::string>{"STATUS=Starting", "READY=1\nSTATUS=Running",
                                           "STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"}));

  // After the dispatcher ended, a TERM goes to the next receiver.
  EXPECT_TRUE(signals.Deliver(SIGTERM));
  EXPECT_TRUE(fallback);
}

}  // namespace
}  // namespace platform
