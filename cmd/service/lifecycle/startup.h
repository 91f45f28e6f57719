// The service's start-up, in this order:
//   1. the start delay (a stop request ends it and the process at once);
//   2. the paths (done when the context was made: SetCurrentDirectory);
//   3. "service.pid" with the process id (a failure is ignored);
//   4. the service log starts;
//   5. the stop-flag registry (part of the context);
//   6. "configuration.json" is read and verified; an error ends the start;
//   7. the account key must be set; a missing key ends the start;
//   8. both agent ports must be free on the bind address; a busy port ends
//      the start with an INFO line naming the configuration file;
//   9. environment details, then the components' shared state;
//  10. RemoveUpdateRelatedFiles, StartService (until the stop);
//  11. the update hand-off when an update was announced;
//  12. the service log stops, last.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/service/lifecycle/service_context.h"
#include "internal/exporter/environmentdetails/environment_details.h"

namespace lifecycle {

inline constexpr const char* kDefaultBindAddress = "127.0.0.1";

using utilstd::SetCurrentDirectory;

// Writes the process id, in decimal without a line end, to dir + "service.pid".
utilerror::Error WritePIDFile(const std::string& dir, int pid);

// Opens and closes a TCP listener on host:port; false (with a WARNING "TCP
// listen failed for service communication [%v]") when that fails.
bool CheckPortAvailableForCommunication(utillogger::Log& log, const std::string& host, int64_t port);

// The address the agent ports listen on: "agent.bind.address", loopback when empty.
std::string BindAddress(const configuration::ExporterConfiguration& record);

// How the environment is found (tests give a sender that answers locally).
struct EnvironmentSource {
  utilhttp::Sender* sender = nullptr;  // null: a libcurl sender
  environmentdetails::ProbeSettings probes = environmentdetails::ProbeSettingsFromEnvironment();
};

// Steps 1 to 12. Returns when the service log has been stopped.
void Run(ServiceContext& ctx, const Components& components, const EnvironmentSource& environment_source = {});

}  // namespace lifecycle
