// Taking connections off a listening socket without the event loop's
// reactor, in one place per operating system.
#pragma once

#include <system_error>

namespace agentport {

using Handle = int;
inline constexpr Handle kInvalidHandle = -1;

// Accepts one pending connection without waiting. The new handle is
// non-blocking. Returns std::errc::operation_would_block when none is queued.
std::error_code Accept(Handle listener, Handle& accepted);

// True for accept errors that concern only the one connection (it vanished
// before it was taken); the listener goes on at once.
bool IsTransientAcceptError(const std::error_code& error);

void CloseHandle(Handle handle);

}  // namespace agentport
