// NewServiceSupport: the service-support layer of the platform the program was
// built for (systemd on Linux).
#pragma once

#include <memory>

#include "platform/service_support.h"
#include "platform/signals.h"

namespace platform {

std::unique_ptr<ServiceSupport> NewServiceSupport(SignalRouter& signals);

}  // namespace platform
