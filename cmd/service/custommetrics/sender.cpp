#include "cmd/service/custommetrics/sender.h"

#include <optional>
#include <string>

#include "cmd/service/collector/address.h"
#include "cmd/service/collector/execute.h"
#include "internal/cm/communication/request/rrh_metrics.h"

namespace custommetrics {

datalakemetrics::DatalakeMetricsMap PopulatePollIntervalCustomMetricsMap(std::mutex& process_mutex,
                                                                         datalakemetrics::DatalakeMetricsMap& live) {
  datalakemetrics::DatalakeMetricsMap snapshot;
  std::lock_guard<std::mutex> lock(process_mutex);
  snapshot.swap(live);
  return snapshot;
}

void SendCustomMetricsData(std::mutex& process_mutex, datalakemetrics::DatalakeMetricsMap& live,
                           const configuration::ExporterConfiguration& config, const SendDependencies& deps) {
  datalakemetrics::DatalakeMetricsMap snapshot = PopulatePollIntervalCustomMetricsMap(process_mutex, live);
  if (snapshot.empty()) return;
  CreateRrhMetricsRequest(snapshot, config, deps);
}

void CreateRrhMetricsRequest(datalakemetrics::DatalakeMetricsMap& snapshot,
                             const configuration::ExporterConfiguration& config, const SendDependencies& deps) {
  for (auto& [app_key, metrics] : snapshot) {
    utilerror::Result<std::string> body = request::FormRrhMetricsJson(metrics, deps.now_ms());
    if (!body.ok()) {
      deps.log.LogMessage(utillogger::WARNING, "Custom metrics error at forming json [%v]", body.error());
      continue;
    }
    const std::string url = collector::CreateCMUrl(config, deps.log, request::kRrhMetricsPath, app_key);
    std::optional<std::string> reply =
        collector::ExecuteCustomMetricsUrl(deps.sender, config, deps.log, url, *body, request::kRrhMetricsPath);
    if (reply) deps.log.LogMessage(utillogger::DEV, "Server Returned: %v", *reply);
  }
}

}  // namespace custommetrics
