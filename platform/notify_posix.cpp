#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/notify.h"

namespace platform {

utilerror::Error Notify(std::string_view socket_name, std::string_view state) {
  if (socket_name.empty()) return utilerror::Error("notify socket not set");
  if (socket_name[0] != '/' && socket_name[0] != '@') {
    return utilerror::Error("notify socket is neither a path nor an abstract name");
  }
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (socket_name.size() >= sizeof(address.sun_path)) return utilerror::Error("notify socket name too long");
  std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
  if (socket_name[0] == '@') address.sun_path[0] = '\0';
  socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + socket_name.size());
  // A path name is sent with its terminating zero; an abstract name is exact.
  if (socket_name[0] == '/') length += 1;

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return utilerror::Error(std::string("notify socket: ") + std::strerror(errno));
  ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const struct sockaddr*>(&address), length);
  int err = errno;
  close(fd);
  if (sent < 0) return utilerror::Error(std::string("notify send: ") + std::strerror(err));
  if (static_cast<size_t>(sent) != state.size()) return utilerror::Error("notify send: short write");
  return {};
}

}  // namespace platform
