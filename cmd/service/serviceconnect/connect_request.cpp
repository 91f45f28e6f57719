#include "cmd/service/serviceconnect/connect_request.h"

#include <cctype>

#include "cmd/service/serviceconfig/config.h"

namespace serviceconnect {

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

utilerror::Result<std::string> FormArhConnectJson(ConnectRequest& request,
                                                  const environmentdetails::EnvironmentDetails& environment) {
  AgentInfo& agent = request.Agent_info;
  agent.Service_version = std::string(serviceconfig::kServiceVersion);
  if (!EqualsIgnoringCase(agent.Host_type, kDockerHostType) && environment.GetIsCloudInstance()) {
    agent.Host_type = environment.GetCloudInstanceType();
    agent.Cloud_instanceid = environment.GetCloudInstanceId();
  }
  request.Environment.MarkCreated();
  request.Environment[std::string(kEnvironmentOsType)] = environment.GetOperatingSystem();
  request.Environment[std::string(kEnvironmentOsArch)] = environment.GetSystemArchitecture();
  request.Environment[std::string(kEnvironmentInstallPath)] = environment.GetInstallPath();
  return utiljson::Marshal(request);
}

}  // namespace serviceconnect
