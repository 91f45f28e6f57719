/*
 * Forms the JSON bodies of the collector requests and posts them. Data, trace and
 * configuration-update requests run through PostFormed, which drops a body that failed to form,
 * posts the rest with Post and passes the answer to a ResponseHandler member. The health check
 * uses Post directly because its caller needs to know the outcome, and span records have their own
 * loop since they may take several posts. The class changes no state of its own between calls.
 */
#include "cmd/service/apmsend/requests.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "cmd/service/apmprocessor/instance_metrics_store.h"
#include "cmd/service/collector/address.h"
#include "cmd/service/collector/execute.h"
#include "internal/apm/communication/request/arhdata.h"
#include "internal/apm/communication/request/arhtrace.h"

namespace apmsend {

namespace {
constexpr std::string_view kDataPath = "/arh/data";
constexpr std::string_view kTracePath = "/arh/trace";
constexpr std::string_view kTraceSpansPath = "/arh/trace_spans";
constexpr std::string_view kHealthCheckPath = "/arh/health_check";
constexpr std::string_view kConfigUpdatePath = "/arh/agent_config_update";

// Writer errors are looked at once, after the last write, so the forming code can chain its calls.
// The explicit move is needed because body is a reference and would otherwise be copied.
utilerror::Result<std::string> Finish(utiljson::Writer& w, std::string& body) {
  if (w.error()) return w.error();
  return std::move(body);
}
}  // namespace

utilerror::Result<std::string> FormArhHealthCheckJson(int64_t status) {
  std::string body;
  utiljson::Writer w(body);
  w.BeginObject().Key("status").Int(status).EndObject();
  return Finish(w, body);
}

bool FormConfigUpdateRUMAppkeys(utiljson::Writer& request, const InstanceMetrics& snapshot) {
  std::vector<std::string> keys = snapshot.Rum_appkey_list->Snapshot();
  if (keys.empty()) return false;
  // Sorting makes the body depend only on the set of keys, not on the order the list returns them.
  // The order is by bytes: "K10" comes before "K2".
  std::sort(keys.begin(), keys.end());
  request.Key("rum.app.keys").BeginList();
  for (const std::string& key : keys) request.String(key);
  request.EndList();
  return true;
}

utilerror::Result<std::string> FormArhAgentConfigUpdateJson(const InstanceMetrics& snapshot) {
  std::string body;
  utiljson::Writer w(body);
  w.BeginObject();
  bool any = FormConfigUpdateRUMAppkeys(w, snapshot);
  w.EndObject();
  // Without keys the writer holds just "{}", which is discarded so that no empty update is posted.
  if (!any) return utilerror::Error(kNoConfigUpdate);
  return Finish(w, body);
}

// The id is cut to its first kShownInstanceIdChars characters, so that the log does not show it
// whole: "instance-0123456789abcdef" appears as "instance-012***".
void CollectorRequests::LogFormingError(std::string_view request, const std::string& instance_id,
                                        const utilerror::Error& error) {
  deps_.log.LogMessage(utillogger::WARNING, "%s request for [%.*s***] error at forming json [%v]", request,
                       apmprocessor::kShownInstanceIdChars, instance_id, error);
}

std::optional<std::string> CollectorRequests::Post(const std::string& instance_id, std::string_view path,
                                                   const std::string& body) {
  // Holding the shared pointer keeps this configuration alive for the whole post, as record is a
  // reference into it.
  std::shared_ptr<const serviceconfig::ServiceConfig> config = deps_.configuration.Current();
  const configuration::ExporterConfiguration& record = config->exporterconfiguration;
  const std::string url = collector::CreateAPMUrl(record, deps_.log, path, instance_id);
  collector::APMResponse answer = collector::ExecuteAPMUrl(deps_.sender, record, deps_.log, url, body, path);
  // An empty optional means the post failed; a successful post with an empty body still returns a
  // value, which the health check relies on.
  if (!answer.ok) return std::nullopt;
  deps_.log.LogMessage(utillogger::DEV, "Server Returned: %v", answer.body);
  return std::move(answer.body);
}

void CollectorRequests::PostFormed(const std::string& instance_id, std::string_view path,
                                   const utilerror::Result<std::string>& body, AnswerHandler handle) {
  if (!body.ok()) {
    // Drops the leading slash: "/arh/data" is logged as "arh/data".
    LogFormingError(path.substr(1), instance_id, body.error());
    return;
  }
  if (std::optional<std::string> answer = Post(instance_id, path, *body)) {
    (deps_.responses.*handle)(*answer, instance_id);
  }
}

void CollectorRequests::CreateArhDataRequest(const std::string& instance_id, const InstanceMetrics& snapshot) {
  PostFormed(instance_id, kDataPath, request::FormArhDataJson(deps_.now_ms(), snapshot),
             &serviceresponse::ResponseHandler::ProcessArhDataResponse);
}

void CollectorRequests::CreateArhTraceRequest(const std::string& instance_id, const InstanceMetrics& snapshot) {
  PostFormed(instance_id, kTracePath, request::FormArhTraceJson(deps_.now_ms(), snapshot),
             &serviceresponse::ResponseHandler::ProcessArhTraceResponse);
}

void CollectorRequests::CreateArhTraceSpansRequest(const std::string& instance_id, const InstanceMetrics& snapshot) {
  utilerror::Result<request::TraceSpansBodies> bodies =
      request::FormArhTraceSpansJson(snapshot, deps_.trace_spans_chunk_records);
  if (!bodies.ok()) {
    LogFormingError(kTraceSpansPath.substr(1), instance_id, bodies.error());
    return;
  }
  // Read once before the loop, so all bodies of this call go to the same URL with the same
  // settings even if the configuration is replaced meanwhile.
  std::shared_ptr<const serviceconfig::ServiceConfig> config = deps_.configuration.Current();
  const configuration::ExporterConfiguration& record = config->exporterconfiguration;
  const std::string url = collector::CreateAPMUrl(record, deps_.log, kTraceSpansPath, "");
  // Next forms one body per call and ends the loop with an empty optional, so the bodies need not
  // all be in memory together.
  while (std::optional<utilerror::Result<std::string>> body = bodies->Next()) {
    if (!body->ok()) continue;
    (void)collector::ExecuteAPMUrlOwned(deps_.sender, record, deps_.log, url, std::move(**body), kTraceSpansPath);
  }
}

bool CollectorRequests::CreateArhHealthCheckRequest(const std::string& instance_id, int64_t status) {
  utilerror::Result<std::string> body = FormArhHealthCheckJson(status);
  if (!body.ok()) {
    LogFormingError("arh/health_check", instance_id, body.error());
    return false;
  }
  // Only the presence of an answer counts here; its content is not examined.
  return Post(instance_id, kHealthCheckPath, *body).has_value();
}

void CollectorRequests::CreateArhAgentConfigUpdateRequest(const std::string& instance_id,
                                                          const InstanceMetrics& snapshot) {
  PostFormed(instance_id, kConfigUpdatePath, FormArhAgentConfigUpdateJson(snapshot),
             &serviceresponse::ResponseHandler::ProcessArhAgentConfigUpdateResponse);
}

}  // namespace apmsend
