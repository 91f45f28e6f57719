// What the span-record benchmarks share: agent-simulator transactions
// decoded and normalised as the service does it, with all traces captured,
// SQL capture and header and parameter recording on.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "cmd/service/apmprocessor/steps.h"
#include "cmd/service/apmprocessor/tracemanager.h"
#include "internal/apm/communication/response/derived.h"
#include "internal/apm/communication/response/instance_configuration.h"
#include "internal/apm/inputdata/transactiondata/apmdata.h"
#include "tools/agent-sim/transaction.h"

namespace spanbench {

inline response::ConfigInfoSnapshot CaptureAllSettings() {
  response::ConfigInfo settings = response::Default_server_config_info();
  settings.Capture_all_traces = true;
  settings.Sql_capture_enabled = true;
  settings.Webtransaction_trace_request_headers_record = true;
  settings.Webtransaction_trace_input_params_record = true;
  settings.Capture_http_network_bytes = true;
  settings.Transaction_tracking_request_interval = 1;
  response::BuildDerivedMembers(settings);
  return std::make_shared<const response::ConfigInfo>(std::move(settings));
}

// One web transaction of `spans` spans (root, then internal, database and
// external calls in turn), normalised.
inline transactiondata::APMData Normalised(utillogger::Log& log, const response::ConfigInfo& settings,
                                           const transactiondata::RegularExpressions& expressions, int spans,
                                           uint64_t sequence) {
  agentsim::TransactionOptions options;
  options.instance_id = "4f1c2d3e5a6b7c8d9e0f";
  options.spans = spans;
  options.sequence = sequence;
  options.end_time_ms = 1700000000120;
  options.duration_ms = 120 + static_cast<int64_t>(spans);
  utilerror::Result<transactiondata::DataPayload> payload =
      transactiondata::DecodeDataPayload(agentsim::BuildDataPayloadJson(options));
  if (!payload.ok()) std::abort();
  transactiondata::APMData record = std::move(payload->APM_data);
  apmprocessor::ProcessTransactionInfo(log, record.Transaction_info, settings);
  apmprocessor::ProcessMethodInfo(log, record.Application_info, record.Method_info, settings, expressions);
  record.Transaction_info.Exact_url = record.Transaction_info.Http_host + "/shop/checkout";
  return record;
}

}  // namespace spanbench
