#include "tools/collector-stub/default_answers.h"

#include <simdjson.h>

#include <array>
#include <cstdio>
#include <functional>

#include "pkg/utiljson/writer.h"

namespace collectorstub {
namespace {

constexpr std::array<std::string_view, 7> kEndpoints = {
    "/arh/connect",      "/arh/data",        "/arh/trace", "/arh/trace_spans", "/arh/agent_config_update",
    "/arh/health_check", "/rrh/datalake/v1/metrics",
};

// Identity of the instance named by a connect body, empty when it names none.
std::string InstanceIdentity(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const simdjson::padded_string padded(body);
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) return "";
  simdjson::dom::object agent;
  if (root["agent_info"].get(agent) != simdjson::SUCCESS) return "";
  const auto text = [&](const char* key) {
    std::string_view value;
    return agent[key].get(value) == simdjson::SUCCESS ? std::string(value) : std::string();
  };
  int64_t port = 0;
  if (agent["port"].get(port) != simdjson::SUCCESS) port = 0;
  const std::string type = text("application.type");
  const std::string name = text("application.name");
  const std::string host = text("hostname");
  if (type.empty() && name.empty() && host.empty()) return "";
  return type + "\n" + name + "\n" + host + "\n" + std::to_string(port);
}

void WriteDefaultConfigInfo(utiljson::Writer& w) {
  w.BeginObject()
      .Key("apdex.threshold").Double(0.5)
      .Key("fernhollow.log.level").String("WARNING")
      .Key("bgtransaction.record.cputime.enabled").Bool(false)
      .Key("bgtransaction.record.memory.allocation.enabled").Bool(false)
      .Key("bgtransaction.trace.enabled").Bool(false)
      .Key("bgtransaction.trace.threshold").Double(5.0)
      .Key("bgtransaction.tracking.enabled").Bool(false)
      .Key("bgtransaction.tracking.request.interval").Int(1)
      .Key("capture.http.network.bytes").Bool(false)
      .Key("http.errors.ignore").String("")
      .Key("sql.capture.enabled").Bool(false)
      .Key("transaction.trace.enabled").Bool(false)
      .Key("transaction.trace.threshold").Double(2.0)
      .Key("transaction.tracking.request.interval").Int(1)
      .Key("webtransaction.record.cputime.enabled").Bool(false)
      .Key("webtransaction.record.memory.allocation.enabled").Bool(false)
      .Key("webtransaction.trace.input.params.ignore").String("")
      .Key("webtransaction.trace.input.params.record").Bool(false)
      .Key("webtransaction.trace.request.headers.ignore").String("")
      .Key("webtransaction.trace.request.headers.record").Bool(false)
      .Key("transaction.trace.sql.parametrize").Bool(false)
      .Key("metricstore.metric.bucket.size").Int(250)
      .Key("metricstore.dbmetric.bucket.size").Int(500)
      .Key("transaction.tracestore.size").Int(30)
      .Key("metricstore.bgmetric.bucket.size").Int(250)
      .Key("transaction.skip.listening").String("")
      .Key("transaction.trace.sql.stacktrace.threshold").Double(3.0)
      .Key("webtransaction.rum.key").String("")
      .Key("transaction.skip.patterns").String("")
      .Key("transaction.grouping").String("")
      .Key("transaction.prefix.grouping").String("")
      .Key("webtransaction.naming.use.requesturl").Bool(false)
      .Key("capture.all.traces").Bool(false)
      .EndObject();
}

Answer JsonAnswer(int status, std::string body) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

}  // namespace

bool IsCollectorEndpoint(std::string_view path) {
  for (std::string_view endpoint : kEndpoints) {
    if (path == endpoint) return true;
  }
  return false;
}

std::string InstanceRegistry::NewId() {
  ++issued_;
  char buf[48];
  std::snprintf(buf, sizeof(buf), "stub%08llu%016llx", static_cast<unsigned long long>(issued_),
                static_cast<unsigned long long>(std::hash<uint64_t>{}(issued_) * 0x9E3779B97F4A7C15ULL));
  return buf;
}

std::string InstanceRegistry::IdForConnect(std::string_view body) {
  const std::string identity = InstanceIdentity(body);
  std::lock_guard<std::mutex> lock(mutex_);
  if (identity.empty()) return NewId();
  auto it = ids_.find(identity);
  if (it != ids_.end()) return it->second;
  std::string id = NewId();
  ids_.emplace(identity, id);
  return id;
}

void InstanceRegistry::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  ids_.clear();
  issued_ = 0;
}

std::string DefaultConnectBody(std::string_view instance_id) {
  std::string body;
  utiljson::Writer w(body);
  w.BeginObject().Key("data").BeginObject();
  w.Key("response-code").Int(911);
  w.Key("instance-info").BeginObject().Key("instanceid").String(instance_id).EndObject();
  w.Key("config_info");
  WriteDefaultConfigInfo(w);
  w.EndObject().EndObject();
  return body;
}

Answer DefaultAnswer(const HttpRequest& request, std::string_view instance_id) {
  if (!IsCollectorEndpoint(request.path)) return JsonAnswer(404, "{\"error\":\"no such endpoint\"}");
  if (request.method != "POST") {
    Answer answer = JsonAnswer(405, "{\"error\":\"method not allowed\"}");
    answer.headers.emplace_back("Allow", "POST");
    return answer;
  }
  if (request.path == "/arh/connect") return JsonAnswer(200, DefaultConnectBody(instance_id));
  if (request.path == "/arh/trace_spans" || request.path == "/rrh/datalake/v1/metrics") return JsonAnswer(200, "{}");
  return JsonAnswer(200, "{\"data\":{\"response-code\":911}}");
}

}  // namespace collectorstub
