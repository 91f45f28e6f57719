#include "cmd/service/apmprocessor/steps.h"

namespace apmprocessor {

void ProcessAppParameters(const transactiondata::AppParameters& parameters, InstanceMetrics& metrics,
                          AppParameterAggregation& aggregation, utillogger::Log& log) {
  log.LogMessage(utillogger::DEBUG, "Processing Appparameters");
  if (!parameters.Sum.empty()) aggregation.ProcessSumMetrics(parameters.Sum, metrics.Appparametersum_metrics);
  if (!parameters.Average.empty()) {
    aggregation.ProcessAverageMetrics(parameters.Average, metrics.Appparameteraverage_metrics);
  }
  log.LogMessage(utillogger::DEBUG, "Processed Appparameters");
}

transactiondata::TransactionInfoConfig TransactionInfoConfigFrom(const response::ConfigInfo& settings) {
  transactiondata::TransactionInfoConfig config;
  config.Webtransaction_trace_request_headers_record = settings.Webtransaction_trace_request_headers_record;
  config.Webtransaction_trace_request_headers_ignore_list = &settings.Webtransaction_trace_request_headers_ignore_list;
  config.Webtransaction_trace_input_params_record = settings.Webtransaction_trace_input_params_record;
  config.Webtransaction_trace_input_params_ignore_list = &settings.Webtransaction_trace_input_params_ignore_list;
  config.Webtransaction_record_cputime_enabled = settings.Webtransaction_record_cputime_enabled;
  config.Bgtransaction_record_cputime_enabled = settings.Bgtransaction_record_cputime_enabled;
  config.Webtransaction_record_memory_allocation_enabled = settings.Webtransaction_record_memory_allocation_enabled;
  config.Bgtransaction_record_memory_allocation_enabled = settings.Bgtransaction_record_memory_allocation_enabled;
  config.Capture_http_network_bytes = settings.Capture_http_network_bytes;
  return config;
}

transactiondata::MethodInfoConfig MethodInfoConfigFrom(const std::string& application_type,
                                                       const response::ConfigInfo& settings,
                                                       const transactiondata::RegularExpressions& expressions) {
  transactiondata::MethodInfoConfig config;
  config.Application_type = application_type;
  config.Sql_capture_enabled = settings.Sql_capture_enabled;
  config.Transaction_trace_sql_parametrize = settings.Transaction_trace_sql_parametrize;
  config.Expressions = &expressions;
  return config;
}

void ProcessTransactionInfo(transactiondata::TransactionInfo& transaction, const response::ConfigInfo& settings,
                            utillogger::Log& log) {
  log.LogMessage(utillogger::DEBUG, "Processing Transactioninfo");
  transactiondata::ApplyConfigInfo(transaction, TransactionInfoConfigFrom(settings));
  log.LogMessage(utillogger::DEBUG, "Processed Transactioninfo");
}

void ProcessMethodInfo(transactiondata::MethodInfo& method, const std::string& application_type,
                       const response::ConfigInfo& settings, const transactiondata::RegularExpressions& expressions,
                       utillogger::Log& log) {
  log.LogMessage(utillogger::DEBUG, "Processing Methodinfo");
  transactiondata::ApplyConfigInfo(method, MethodInfoConfigFrom(application_type, settings, expressions));
  log.LogMessage(utillogger::DEBUG, "Processed Methodinfo");
}

}  // namespace apmprocessor
