#include "cmd/service/datachannel/socketio.h"

#include <cerrno>

#if defined(_WIN32)
#error "socket layer of the data port: Windows variant not written yet"
#else
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace datachannel::socketio {

namespace {
std::error_code LastError() {
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return std::make_error_code(std::errc::operation_would_block);
  return std::error_code(e, std::system_category());
}
}  // namespace

ReceiveResult Receive(Handle handle, char* buffer, std::size_t size) {
  ReceiveResult result;
  for (;;) {
    ssize_t n = ::recv(handle, buffer, size, 0);
    if (n > 0) {
      result.bytes = static_cast<std::size_t>(n);
      return result;
    }
    if (n == 0) {
      result.end_of_stream = true;
      return result;
    }
    if (errno == EINTR) continue;
    result.error = LastError();
    return result;
  }
}

void Close(Handle handle) {
  if (handle != kInvalidHandle) ::close(handle);
}

}  // namespace datachannel::socketio
