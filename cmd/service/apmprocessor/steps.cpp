/*
 * Connects the settings in force with the steps that work on one transaction. The two Init
 * functions copy the switches into small settings records and link larger objects by pointer. The
 * Process functions build such a record, apply it to the transaction or method record in place,
 * and frame the work with DEBUG lines. Application parameters need no settings and go straight to
 * the aggregation.
 */
#include "cmd/service/apmprocessor/steps.h"

namespace apmprocessor {

// Both log lines are written even when there is nothing to aggregate.
void ProcessAppParameters(const transactiondata::AppParameters& parameters, InstanceMetrics& metrics,
                          AppParameterAggregation& aggregation, utillogger::Log& log) {
  log.LogMessage(utillogger::DEBUG, "Processing Appparameters");
  // Each map is checked separately, so a transaction with only sums does not reach the average
  // step, and the other way round.
  if (!parameters.Sum.empty()) aggregation.ProcessSumMetrics(parameters.Sum, metrics.Appparametersum_metrics);
  if (!parameters.Average.empty()) {
    aggregation.ProcessAverageMetrics(parameters.Average, metrics.Appparameteraverage_metrics);
  }
  log.LogMessage(utillogger::DEBUG, "Processed Appparameters");
}

// Flags are copied, so a later change to config_info does not reach a record already built,
// whereas the ignore lists are seen as they are at the time of use.
transactiondata::TransactionInfoConfig InitTransactionInfoConfig(const response::ConfigInfo& config_info) {
  transactiondata::TransactionInfoConfig config;
  config.Webtransaction_trace_request_headers_record = config_info.Webtransaction_trace_request_headers_record;
  // Address of a member of the argument: passing a temporary ConfigInfo would leave this pointer
  // dangling once the call's statement ends.
  config.Webtransaction_trace_request_headers_ignore_list = &config_info.Webtransaction_trace_request_headers_ignore_list;
  config.Webtransaction_trace_input_params_record = config_info.Webtransaction_trace_input_params_record;
  config.Webtransaction_trace_input_params_ignore_list = &config_info.Webtransaction_trace_input_params_ignore_list;
  config.Webtransaction_record_cputime_enabled = config_info.Webtransaction_record_cputime_enabled;
  config.Bgtransaction_record_cputime_enabled = config_info.Bgtransaction_record_cputime_enabled;
  config.Webtransaction_record_memory_allocation_enabled = config_info.Webtransaction_record_memory_allocation_enabled;
  config.Bgtransaction_record_memory_allocation_enabled = config_info.Bgtransaction_record_memory_allocation_enabled;
  config.Capture_http_network_bytes = config_info.Capture_http_network_bytes;
  return config;
}

transactiondata::MethodInfoConfig InitMethodInfoConfig(const transactiondata::ApplicationInfo& application,
                                                       const response::ConfigInfo& config_info,
                                                       const transactiondata::RegularExpressions& expressions,
                                                       transactiondata::DatabaseDetailsCache* cache) {
  transactiondata::MethodInfoConfig config;
  config.Application_type = application.Application_type;
  config.Sql_capture_enabled = config_info.Sql_capture_enabled;
  config.Transaction_trace_sql_parametrize = config_info.Transaction_trace_sql_parametrize;
  // Borrowed like the cache below; the caller keeps both alive for as long as the record is used.
  config.Expressions = &expressions;
  config.Database_details_cache = cache;
  return config;
}

void ProcessTransactionInfo(utillogger::Log& log, transactiondata::TransactionInfo& transaction,
                            const response::ConfigInfo& config_info) {
  log.LogMessage(utillogger::DEBUG, "Processing Transactioninfo");
  // The settings record is a temporary that lives until this call returns, which is enough as long
  // as config_info itself stays valid throughout.
  transactiondata::ApplyConfigInfo(transaction, InitTransactionInfoConfig(config_info));
  log.LogMessage(utillogger::DEBUG, "Processed Transactioninfo");
}

void ProcessMethodInfo(utillogger::Log& log, const transactiondata::ApplicationInfo& application,
                       transactiondata::MethodInfo& method, const response::ConfigInfo& config_info,
                       const transactiondata::RegularExpressions& expressions,
                       transactiondata::DatabaseDetailsCache* cache) {
  log.LogMessage(utillogger::DEBUG, "Processing Methodinfo");
  // The cache pointer is passed on unchecked, and null is a permitted value for it. The
  // application record supplies just its type.
  transactiondata::ApplyConfigInfo(method, InitMethodInfoConfig(application, config_info, expressions, cache));
  log.LogMessage(utillogger::DEBUG, "Processed Methodinfo");
}

}  // namespace apmprocessor
