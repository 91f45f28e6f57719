// Command line of the service program. The service needs no arguments; the
// options only shorten its waits for tests and demonstrations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/service/lifecycle/service_context.h"

namespace lifecycle {

struct CommandLine {
  Timing timing;
  Limits limits;
  bool help = false;
  // The command word "status": ask the running service of this
  // installation for its health summary instead of running the service.
  bool status = false;
};

// The word "status" as the only argument, or options: --start-delay-ms N, --tick-ms N, --async-window-ms N, --read-limit-ms N,
// --memory-budget-mib N, --help
// (also -h). Each value may also be given as --name=N. Unknown options and bad
// numbers are errors.
utilerror::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

std::string Usage(std::string_view program);

}  // namespace lifecycle
