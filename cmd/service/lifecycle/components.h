// The components of the service program, wired into the lifecycle's
// start-up slots: the data port and the data segregator. The status port,
// the processors and the send duties join here as they are built.
#pragma once

#include "cmd/service/lifecycle/service_context.h"

namespace lifecycle {

Components ServiceComponents();

}  // namespace lifecycle
