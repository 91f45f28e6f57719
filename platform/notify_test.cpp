#include "platform/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace platform {
namespace {

// A datagram socket bound to name ("/path" or "@abstract") that the test reads.
class Receiver {
 public:
  explicit Receiver(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
    } else {
      length += 1;
    }
    bound_ = bind(fd_, reinterpret_cast<struct sockaddr*>(&address), length) == 0;
  }
  ~Receiver() { close(fd_); }
  bool bound() const { return bound_; }
  std::string Take() {
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    return n < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

std::string TempSocketPath() {
  std::string dir = ::testing::TempDir();
  return (std::filesystem::path(dir) / ("notify-" + std::to_string(getpid()) + ".sock")).string();
}

TEST(NotifyTest, DeliversTheStateAsOneDatagram) {
  std::string path = TempSocketPath();
  std::filesystem::remove(path);
  std::string abstract = "@apm-notify-test-" + std::to_string(getpid());
  struct Case {
    std::string name;
    std::string state;
  } cases[] = {
      {path, "READY=1\nSTATUS=Running"},
      {abstract, "STOPPING=1\nSTATUS=Stopping"},
      {abstract, "STATUS=Paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver(c.name);
    ASSERT_TRUE(receiver.bound());
    EXPECT_FALSE(Notify(c.name, c.state));
    EXPECT_EQ(receiver.Take(), c.state);
    if (c.name[0] == '/') std::filesystem::remove(c.name);
  }
}

TEST(NotifyTest, RefusesUnusableNames) {
  std::string nobody = TempSocketPath() + ".absent";
  std::string too_long = "/" + std::string(200, 'x');
  for (const std::string& name : {std::string(), std::string("relative.sock"), too_long, nobody}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Notify(name, "READY=1"));
  }
}

}  // namespace
}  // namespace platform
