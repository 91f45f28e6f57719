#include "internal/apm/communication/response/records.h"

namespace response {

namespace {

ConfigInfo MakeDefaultConfigInfo() {
  ConfigInfo c;
  c.Apdex_threshold = 0.5;
  c.Fernhollow_log_level = "WARNING";
  c.Bgtransaction_trace_threshold = 5.0;
  c.Bgtransaction_tracking_request_interval = 1;
  c.Transaction_trace_threshold = 2.0;
  c.Transaction_tracking_request_interval = 1;
  c.Metricstore_metric_bucket_size = 250;
  c.Metricstore_dbmetric_bucket_size = 500;
  c.Transaction_tracestore_size = 30;
  c.Metricstore_bgmetric_bucket_size = 250;
  c.Transaction_trace_sql_stacktrace_threshold = 3.0;
  return c;
}

}  // namespace

const ConfigInfo& Default_server_config_info() {
  static const ConfigInfo defaults = MakeDefaultConfigInfo();
  return defaults;
}

}  // namespace response
