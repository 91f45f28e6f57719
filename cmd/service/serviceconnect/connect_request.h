// The connect request: the agent's description, read from its status query
// and posted to the collector's "/arh/connect" with three environment facts
// of this host added.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/exporter/environmentdetails/environment_details.h"
#include "pkg/utilerror/error.h"
#include "pkg/utiljson/json.h"

namespace serviceconnect {

inline constexpr std::string_view kDockerHostType = "DOCKER";

struct AgentInfo {
  std::string Agent_version;
  std::string Agent_version_info;
  std::string Application_name;
  std::string Application_type;
  std::string Fqdn;
  std::string Host_type;
  std::string Hostname;
  std::string Cloud_instanceid;
  std::string Service_version;
  int64_t Port = 0;
  bool Hostlicense_apply = false;

  static constexpr auto JsonFields() {
    using T = AgentInfo;
    using utiljson::Field;
    return utiljson::Fields(Field("agent.version", &T::Agent_version),
                            Field("agent.version.info", &T::Agent_version_info),
                            Field("application.name", &T::Application_name),
                            Field("application.type", &T::Application_type), Field("fqdn", &T::Fqdn),
                            Field("host.type", &T::Host_type), Field("hostname", &T::Hostname),
                            Field("cloud.instance.id", &T::Cloud_instanceid, utiljson::kOmitEmpty),
                            Field("service.version", &T::Service_version), Field("port", &T::Port),
                            Field("hostlicense.apply", &T::Hostlicense_apply));
  }
};

struct ConnectRequest {
  AgentInfo Agent_info;
  // Starts as an empty object, so an agent that sends none still gets {}.
  utiljson::Map<std::string, utiljson::Any> Environment = utiljson::Map<std::string, utiljson::Any>::Empty();

  static constexpr auto JsonFields() {
    using T = ConnectRequest;
    return utiljson::Fields(utiljson::Field("agent_info", &T::Agent_info),
                            utiljson::Field("environment", &T::Environment));
  }
};

// Keys the service puts into "environment".
inline constexpr std::string_view kEnvironmentOsType = "exporter_ostype";
inline constexpr std::string_view kEnvironmentOsArch = "exporter_osarch";
inline constexpr std::string_view kEnvironmentInstallPath = "exporter_installpath";

// Completes `request` (service version, host type and cloud id on a cloud
// host unless the agent reports docker, the three environment keys) and
// encodes it.
utilerror::Result<std::string> FormArhConnectJson(ConnectRequest& request,
                                                  const environmentdetails::EnvironmentDetails& environment);

}  // namespace serviceconnect
