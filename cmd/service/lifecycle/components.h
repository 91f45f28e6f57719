// The components of the service program, wired into the lifecycle's
// start-up slots: the status and data ports, the data segregator, the APM
// data processor, and the APM send cycle followed by the instance-record
// maintenance. The custom-metrics duties join here as they are built.
#pragma once

#include "cmd/service/lifecycle/service_context.h"

namespace lifecycle {

Components ServiceComponents();

}  // namespace lifecycle
