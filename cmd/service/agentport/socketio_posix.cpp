// The agent ports' socket calls (POSIX).
#include "cmd/service/agentport/socketio.h"

#include <cerrno>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace agentport {

namespace {

// Both would-block values become the generic condition the header promises; others keep the system
// category, which IsTransientAcceptError tests before it compares numbers.
std::error_code LastError() {
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return std::make_error_code(std::errc::operation_would_block);
  return std::error_code(e, std::system_category());
}

}  // namespace

std::error_code Accept(Handle listener, Handle& accepted) {
  for (;;) {
    // Both flags are set by the accepting call itself, so a program started from another thread at
    // that moment cannot inherit the descriptor.
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      accepted = fd;
      return {};
    }
    if (errno == EINTR) continue;
    accepted = kInvalidHandle;
    return LastError();
  }
}

std::error_code PrepareListening(Handle listener) {
  // A restarted service binds again at once, although connections of its
  // previous run may still linger in TIME_WAIT.
  const int on = 1;
  if (::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return LastError();
  return {};
}

bool IsTransientAcceptError(const std::error_code& error) {
  if (error.category() != std::system_category()) return false;
  switch (error.value()) {
    case ECONNABORTED:
    case EPROTO:
    // Linux reports a connection forbidden by firewall rules this way; the listener itself can go
    // on.
    case EPERM:
      return true;
    default:
      return false;
  }
}

IoResult Receive(Handle handle, char* buffer, std::size_t size) {
  IoResult result;
  for (;;) {
    ssize_t n = ::recv(handle, buffer, size, 0);
    if (n > 0) {
      result.bytes = static_cast<std::size_t>(n);
      return result;
    }
    // A zero size would also give 0 and read as end of stream, so the buffer must have room.
    if (n == 0) {
      result.end_of_stream = true;
      return result;
    }
    if (errno == EINTR) continue;
    result.error = LastError();
    return result;
  }
}

IoResult Send(Handle handle, const char* data, std::size_t size) {
  IoResult result;
  for (;;) {
    // May take fewer bytes than given; the caller goes on from result.bytes.
    ssize_t n = ::send(handle, data, size, MSG_NOSIGNAL | MSG_MORE);
    if (n >= 0) {
      result.bytes = static_cast<std::size_t>(n);
      return result;
    }
    if (errno == EINTR) continue;
    result.error = LastError();
    return result;
  }
}

void Close(Handle handle) {
  // The caller's copy keeps its value; closing it twice could hit a descriptor number already
  // given out again.
  if (handle != kInvalidHandle) ::close(handle);
}

}  // namespace agentport
