#include "tools/agent-sim/status_request.h"

#include "pkg/utiljson/writer.h"

namespace agentsim {

std::string BuildStatusJson(const StatusOptions& o) {
  std::string json;
  utiljson::Writer w(json);
  w.BeginObject();
  w.Key("connect_info").BeginObject();
  w.Key("agent_info").BeginObject();
  w.Key("agent.version").String(o.agent_version);
  w.Key("agent.version.info").String(o.agent_version_info);
  w.Key("application.name").String(o.application_name);
  w.Key("application.type").String(o.application_type);
  w.Key("fqdn").String(o.fqdn);
  w.Key("host.type").String(o.host_type);
  w.Key("hostname").String(o.hostname);
  w.Key("port").Int(o.port);
  w.Key("hostlicense.apply").Bool(o.hostlicense_apply);
  w.EndObject();
  w.Key("environment").BeginObject();
  for (const auto& [key, value] : o.environment) w.Key(key).String(value);
  w.EndObject();
  w.EndObject();
  w.Key("misc_info").BeginObject().Key("txn.name").String(o.txn_name).EndObject();
  w.EndObject();
  return json;
}

std::string BuildStatusLine(const StatusOptions& options) { return BuildStatusJson(options) + "\n"; }

}  // namespace agentsim
