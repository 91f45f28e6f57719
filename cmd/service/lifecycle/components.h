// The components of the service program, wired into the lifecycle's
// start-up slots: the data port, the data segregator, the status port, the
// custom-metrics processor and send. The other processors and send duties
// join here as they are built.
#pragma once

#include "cmd/service/lifecycle/service_context.h"

namespace lifecycle {

Components ServiceComponents();

}  // namespace lifecycle
