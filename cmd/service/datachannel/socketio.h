// The few socket calls of the data port's hot path, in one place per
// operating system: one receive, close (accepting is the shared listener's).
// Connections that are served at once never reach the event loop's reactor.
#pragma once

#include <cstddef>
#include <system_error>

namespace datachannel::socketio {

using Handle = int;
inline constexpr Handle kInvalidHandle = -1;

struct ReceiveResult {
  std::size_t bytes = 0;
  bool end_of_stream = false;  // the peer closed its side
  std::error_code error;       // operation_would_block: nothing to read now
};

ReceiveResult Receive(Handle handle, char* buffer, std::size_t size);

void Close(Handle handle);

}  // namespace datachannel::socketio
