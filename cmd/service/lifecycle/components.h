// The components of the service program, wired into the lifecycle's
// start-up slots: the status and data ports, the data segregator, the APM
// data processor with the assembly of asynchronous transactions ahead of
// it, the APM send cycle followed by the instance-record
// maintenance, and the custom-metrics processor and send.
#pragma once

#include "cmd/service/lifecycle/service_context.h"

namespace lifecycle {

Components ServiceComponents();

}  // namespace lifecycle
