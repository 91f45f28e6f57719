#include "cmd/service/agentport/accept.h"

#include <cerrno>

#if defined(_WIN32)
#error "agent port accept: Windows variant not written yet"
#else
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace agentport {

std::error_code Accept(Handle listener, Handle& accepted) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      accepted = fd;
      return {};
    }
    if (errno == EINTR) continue;
    accepted = kInvalidHandle;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::make_error_code(std::errc::operation_would_block);
    return std::error_code(errno, std::system_category());
  }
}

bool IsTransientAcceptError(const std::error_code& error) {
  if (error.category() != std::system_category()) return false;
  switch (error.value()) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

void CloseHandle(Handle handle) {
  if (handle != kInvalidHandle) ::close(handle);
}

}  // namespace agentport
