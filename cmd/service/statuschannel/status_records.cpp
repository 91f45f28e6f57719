#include "cmd/service/statuschannel/status_records.h"

#include <cstddef>

#include "pkg/utilformat/format.h"
#include "pkg/utilstd/text.h"

namespace statuschannel {

namespace {

// The keys and punctuation of a reply with room for its numbers; the reply is
// written into one buffer of this size plus its texts, not grown piece by piece.
constexpr std::size_t kReplyFrameBytes = 256;

utilerror::Result<std::string> MarshalReply(const ServiceResponse& reply) {
  std::string out;
  out.reserve(kReplyFrameBytes + reply.Fernhollow_log_level.size() + reply.Instance_id.size() +
              reply.License_key.size() + reply.Webtransaction_rum_key.size());
  if (utilerror::Error err = utiljson::MarshalAppend(reply, out)) return err;
  return out;
}

}  // namespace

utilerror::Result<std::string> FormStatusResponse(std::string_view instance_id, int64_t code,
                                                  const response::ConfigInfo& settings,
                                                  std::string_view license_key) {
  ServiceResponse reply;
  reply.Fernhollow_log_level = settings.Fernhollow_log_level;
  reply.Instance_id = std::string(instance_id);
  reply.Instance_status = code;
  reply.License_key = std::string(license_key);
  reply.Webtransaction_naming_use_requesturl = false;
  reply.Transaction_trace_sql_stacktrace_threshold = settings.Transaction_trace_sql_stacktrace_threshold;
  reply.Webtransaction_rum_key = settings.Webtransaction_rum_key;
  return MarshalReply(reply);
}

utilerror::Result<std::string> GetDefaultStatusResponse(int64_t code, std::string_view license_key) {
  ServiceResponse reply;
  reply.Instance_status = code;
  reply.License_key = std::string(license_key);
  return MarshalReply(reply);
}

bool IsValidStatusRequest(const StatusPayload& payload) {
  const serviceconnect::AgentInfo& a = payload.Connect.Agent_info;
  return !a.Application_name.empty() && !a.Application_type.empty() && !a.Hostname.empty();
}

std::string FormInstanceIdentifier(const serviceconnect::AgentInfo& agent) {
  return utilstd::RemoveWhiteSpace(
      utilformat::Sprintf("%s-%s-%s-%d", agent.Application_type, agent.Application_name, agent.Hostname, agent.Port));
}

response::InstanceInformation FormInstanceInformation(const serviceconnect::AgentInfo& agent,
                                                      std::string identifier) {
  response::InstanceInformation info;
  info.Instance_identifier = std::move(identifier);
  info.Agent_version_info = agent.Agent_version_info;
  info.Application_name = agent.Application_name;
  info.Application_type = agent.Application_type;
  info.Fqdn = agent.Fqdn;
  info.Hostname = agent.Hostname;
  info.Port = agent.Port;
  return info;
}

}  // namespace statuschannel
