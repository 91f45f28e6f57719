// The few socket calls of the data port's hot path, in one place per
// operating system: accepting without blocking, one receive, close.
// Connections that are served at once never reach the event loop's reactor.
#pragma once

#include <cstddef>
#include <system_error>

namespace datachannel::socketio {

using Handle = int;
inline constexpr Handle kInvalidHandle = -1;

// Accepts one pending connection without waiting. The new handle is
// non-blocking. Returns std::errc::operation_would_block when none is queued.
std::error_code Accept(Handle listener, Handle& accepted);

struct ReceiveResult {
  std::size_t bytes = 0;
  bool end_of_stream = false;  // the peer closed its side
  std::error_code error;       // operation_would_block: nothing to read now
};

ReceiveResult Receive(Handle handle, char* buffer, std::size_t size);

void Close(Handle handle);

// True for accept errors that concern only the one connection (it vanished
// before it was taken); the listener goes on at once.
bool IsTransientAcceptError(const std::error_code& error);

}  // namespace datachannel::socketio
