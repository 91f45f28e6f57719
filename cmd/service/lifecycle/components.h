// The components of the service program, wired into the lifecycle's
// start-up slots: the status and data ports, the data segregator, the APM
// data processor with the assembly of asynchronous transactions ahead of
// it, the APM send cycle followed by the instance-record
// maintenance, the custom-metrics processor and send, and the loopback
// health endpoint ("/status" as JSON, "/metrics" in the Prometheus text
// format with names prefixed "service_").
#pragma once

#include "cmd/service/lifecycle/service_context.h"

namespace lifecycle {

inline constexpr const char* kHealthEndpointListener = "sl_healthendpoint";
inline constexpr std::string_view kHealthStatusPath = "/status";
inline constexpr std::string_view kHealthMetricsPath = "/metrics";
// The program's name, before every metric name.
inline constexpr std::string_view kMetricsPrefix = "service";

Components ServiceComponents();

}  // namespace lifecycle
