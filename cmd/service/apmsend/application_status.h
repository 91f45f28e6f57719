// Whether an instance's application answers on its port: the host name and
// port of the instance's registration are connected to over TCP, each address
// the name resolves to in turn, without a time limit of its own (the
// system's connect timeout applies). Port 0 (also an instance without
// registration) counts as answering. A failure is logged at WARNING as
// "Unable to communicate with <instance id> [<error>]" (the whole id).
#pragma once

#include <string>

#include "cmd/service/instanceconfig/store.h"
#include "pkg/utillogger/logger.h"

namespace apmsend {

class ApplicationStatus {
 public:
  ApplicationStatus(const instanceconfig::InstanceConfigurationStore& configurations, utillogger::Log& log)
      : configurations_(configurations), log_(log) {}

  bool CheckApplicationStatus(const std::string& instance_id) const;

 private:
  const instanceconfig::InstanceConfigurationStore& configurations_;
  utillogger::Log& log_;
};

// "host:port", the host in brackets when it holds ":".
std::string ApplicationAddress(const std::string& host, int64_t port);

}  // namespace apmsend
