// The few socket calls of the agent ports, in one place per operating
// system: taking a connection off the listening socket, one receive, one
// send and close, all without waiting and without the event loop's reactor,
// so that a connection served at once never reaches the reactor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace agentport {

// The system's socket handle: a descriptor on POSIX systems, a SOCKET on
// Windows.
#if defined(_WIN32)
using Handle = std::uintptr_t;
inline constexpr Handle kInvalidHandle = ~Handle{0};
#else
using Handle = int;
inline constexpr Handle kInvalidHandle = -1;
#endif

// Sets up an opened, not yet bound listening socket: on POSIX systems the
// address may be bound again while old connections linger (SO_REUSEADDR);
// on Windows the port is bound exclusively (SO_EXCLUSIVEADDRUSE), so that no
// other program can bind it over ours, and accepting never waits.
std::error_code PrepareListening(Handle listener);

// Accepts one pending connection without waiting. The new handle is
// non-blocking. Returns std::errc::operation_would_block when none is queued.
std::error_code Accept(Handle listener, Handle& accepted);

// True for accept errors that concern only the one connection (it vanished
// before it was taken); the listener goes on at once.
bool IsTransientAcceptError(const std::error_code& error);

struct IoResult {
  std::size_t bytes = 0;
  bool end_of_stream = false;  // receive only: the peer closed its side
  std::error_code error;       // operation_would_block: not possible now
};

IoResult Receive(Handle handle, char* buffer, std::size_t size);

// Sends without raising a signal when the peer has gone. The connection is
// closed right after what it sends, so a short tail may be held back until
// Close(): the answer and the end of stream then leave in one segment and
// wake the agent once.
IoResult Send(Handle handle, const char* data, std::size_t size);

void Close(Handle handle);

}  // namespace agentport
