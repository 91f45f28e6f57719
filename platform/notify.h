// Service-manager notification: one datagram of "KEY=value" lines sent to the
// socket named by NOTIFY_SOCKET (systemd's readiness protocol). A name that
// begins with "@" is an abstract socket name (the "@" stands for a zero byte).
#pragma once

#include <string>
#include <string_view>

#include "pkg/utilerror/error.h"

namespace platform {

// Sends state (for example "READY=1\nSTATUS=Running") to socket_name.
utilerror::Error Notify(std::string_view socket_name, std::string_view state);

}  // namespace platform
