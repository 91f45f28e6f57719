/*
 * Turns the settings in force into the small records that ApplyConfigInfo reads, then applies them
 * to one transaction or one method. The two Init functions copy plain switches by value and take
 * the addresses of the larger objects, so a record is partly a view over its arguments. The two
 * Process functions build such a record for a single call, change the caller's object in place and
 * write a DEBUG line before and after.
 */
#include "internal/apm/inputdata/transactiondata/processinfo.h"

namespace transactiondata {

TransactionInfoConfig InitTransactionInfoConfig(const response::ConfigInfo& config_info) {
  TransactionInfoConfig config;
  config.Webtransaction_trace_request_headers_record = config_info.Webtransaction_trace_request_headers_record;
  config.Webtransaction_trace_request_headers_ignore_list = &config_info.Webtransaction_trace_request_headers_ignore_list;
  config.Webtransaction_trace_input_params_record = config_info.Webtransaction_trace_input_params_record;
  config.Webtransaction_trace_input_params_ignore_list = &config_info.Webtransaction_trace_input_params_ignore_list;
  // CPU time and memory each carry a web and a background switch, because ApplyConfigInfo picks
  // between them by Transaction_type. The network byte switch is single and covers both kinds.
  config.Webtransaction_record_cputime_enabled = config_info.Webtransaction_record_cputime_enabled;
  config.Bgtransaction_record_cputime_enabled = config_info.Bgtransaction_record_cputime_enabled;
  config.Webtransaction_record_memory_allocation_enabled = config_info.Webtransaction_record_memory_allocation_enabled;
  config.Bgtransaction_record_memory_allocation_enabled = config_info.Bgtransaction_record_memory_allocation_enabled;
  config.Capture_http_network_bytes = config_info.Capture_http_network_bytes;
  return config;
}

MethodInfoConfig InitMethodInfoConfig(const ApplicationInfo& application, const response::ConfigInfo& config_info,
                                      const RegularExpressions& expressions, DatabaseDetailsCache* cache) {
  MethodInfoConfig config;
  config.Application_type = application.Application_type;
  config.Sql_capture_enabled = config_info.Sql_capture_enabled;
  config.Transaction_trace_sql_parametrize = config_info.Transaction_trace_sql_parametrize;
  // Taken from a reference, so the caller has to keep the expressions alive as long as the record
  // is used.
  config.Expressions = &expressions;
  config.Database_details_cache = cache;
  return config;
}

void ProcessTransactionInfo(utillogger::Log& log, TransactionInfo& transaction,
                            const response::ConfigInfo& config_info) {
  log.LogMessage(utillogger::DEBUG, "Processing Transactioninfo");
  // The record is a temporary that lives until ApplyConfigInfo returns. An empty Request_url makes
  // the call throw FailedRecord, and the closing DEBUG line is then not written.
  ApplyConfigInfo(transaction, InitTransactionInfoConfig(config_info));
  log.LogMessage(utillogger::DEBUG, "Processed Transactioninfo");
}

void ProcessMethodInfo(utillogger::Log& log, const ApplicationInfo& application, MethodInfo& method,
                       const response::ConfigInfo& config_info, const RegularExpressions& expressions,
                       DatabaseDetailsCache* cache) {
  log.LogMessage(utillogger::DEBUG, "Processing Methodinfo");
  ApplyConfigInfo(method, InitMethodInfoConfig(application, config_info, expressions, cache));
  log.LogMessage(utillogger::DEBUG, "Processed Methodinfo");
}

}  // namespace transactiondata
