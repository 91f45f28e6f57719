// The agent ports' socket calls (Windows, Winsock).
#include <winsock2.h>

#include "cmd/service/agentport/socketio.h"

namespace agentport {
namespace {

std::error_code LastError() {
  const int e = ::WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return std::make_error_code(std::errc::operation_would_block);
  return std::error_code(e, std::system_category());
}

std::error_code SetNonBlocking(SOCKET socket) {
  u_long on = 1;
  if (::ioctlsocket(socket, FIONBIO, &on) != 0) return LastError();
  return {};
}

}  // namespace

std::error_code PrepareListening(Handle listener) {
  const SOCKET socket = static_cast<SOCKET>(listener);
  const BOOL on = TRUE;
  if (::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return LastError();
  }
  // Accept takes connections until none is queued, which needs a listening
  // socket that answers "would block" instead of waiting.
  return SetNonBlocking(socket);
}

std::error_code Accept(Handle listener, Handle& accepted) {
  const SOCKET socket = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (socket == INVALID_SOCKET) {
    accepted = kInvalidHandle;
    return LastError();
  }
  // Accepted sockets inherit non-blocking mode; set it anyway, the contract
  // promises it.
  if (std::error_code ec = SetNonBlocking(socket)) {
    ::closesocket(socket);
    accepted = kInvalidHandle;
    return ec;
  }
  accepted = static_cast<Handle>(socket);
  return {};
}

bool IsTransientAcceptError(const std::error_code& error) {
  if (error.category() != std::system_category()) return false;
  switch (error.value()) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return true;
    default:
      return false;
  }
}

IoResult Receive(Handle handle, char* buffer, std::size_t size) {
  IoResult result;
  const int chunk = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  const int n = ::recv(static_cast<SOCKET>(handle), buffer, chunk, 0);
  if (n > 0) {
    result.bytes = static_cast<std::size_t>(n);
  } else if (n == 0) {
    result.end_of_stream = true;
  } else {
    result.error = LastError();
  }
  return result;
}

// Windows raises no signal for a peer that has gone and has no way to hold
// back a short tail; the answer leaves at once.
IoResult Send(Handle handle, const char* data, std::size_t size) {
  IoResult result;
  const int chunk = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  const int n = ::send(static_cast<SOCKET>(handle), data, chunk, 0);
  if (n >= 0) {
    result.bytes = static_cast<std::size_t>(n);
  } else {
    result.error = LastError();
  }
  return result;
}

void Close(Handle handle) {
  if (handle != kInvalidHandle) ::closesocket(static_cast<SOCKET>(handle));
}

}  // namespace agentport
