#include "internal/exporter/environmentdetails/print_environment_details.h"

namespace environmentdetails {

void PrintEnvironmentDetails(const EnvironmentDetails& details, utillogger::Log& log) {
  log.LogMessage(utillogger::INFO, "************** Environment details **************");
  log.LogMessage(utillogger::INFO, "installpath=%s", details.GetInstallPath());
  log.LogMessage(utillogger::INFO, "operatingsystem=%s", details.GetOperatingSystem());
  log.LogMessage(utillogger::INFO, "systemarchitecture=%s", details.GetSystemArchitecture());
  if (details.GetIsCloudInstance()) {
    log.LogMessage(utillogger::INFO, "platform=%s", details.GetCloudInstanceType());
  }
  log.LogMessage(utillogger::INFO, "*************************************************");
}

}  // namespace environmentdetails
