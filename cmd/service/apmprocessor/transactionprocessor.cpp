/*
 * Takes one transaction record through naming, dropping, normalising and the metric and trace
 * stages, changing the record as it goes. The name in Request_url is the thread through it all:
 * rules see it as received, settings are looked up by its grouped and masked form, and the stages
 * see it with its kind prefix. Parameters and the RUM key are collected before the first possible
 * drop, so a dropped transaction still contributes them. The later stages run only when the
 * metrics stage accepts the transaction.
 */
#include "cmd/service/apmprocessor/transactionprocessor.h"

#include <utility>

#include "cmd/service/apmprocessor/naming.h"
#include "cmd/service/apmprocessor/steps.h"

namespace apmprocessor {

// A header that is not a string, such as the number 42, falls back to the record's own key. A
// string header wins even when it is empty, and then no key is reported.
std::string TransactionRumAppkey(const transactiondata::TransactionInfo& transaction) {
  auto header = transaction.Request_headers.find(kRumAppkeyHeader);
  if (header != transaction.Request_headers.end() && header->second.IsString()) return header->second.AsString();
  return transaction.Rum_appkey;
}

void ProcessRUMAppkeys(const std::string& key, InstanceMetrics& metrics) {
  // Integrated_appkey_list is the memory of keys already reported. It is checked instead of
  // Rum_appkey_list because a send cycle empties the latter, and a key must not be reported again
  // after that.
  if (key.empty() || metrics.Integrated_appkey_list->Exists(key)) return;
  metrics.Rum_appkey_list->Insert(key);
  metrics.Integrated_appkey_list->Insert(key);
}

std::string GetExactURL(const transactiondata::TransactionInfo& transaction) {
  const std::string& name = transaction.Request_url;
  // This check must stay ahead of front() below, which is undefined on an empty string.
  if (name.empty()) throw transactiondata::FailedRecord("transaction name is empty: no exact URL");
  std::string url;
  if (transaction.Transaction_type == 1) url = transaction.Http_host;
  // Adds the slash just when the name lacks one: "orders/17" and "/orders/17" on host "srv:8080"
  // both give "srv:8080/orders/17".
  if (name.front() != '/') url += '/';
  url += name;
  return url;
}

bool CheckIfErrorCodeSetToBeIgnored(int64_t code, const response::ConfigInfo& settings) {
  return settings.Http_errors_ignore_list.Exists(code);
}

bool CheckIfTransactionIsError(const transactiondata::TransactionInfo& transaction,
                               const transactiondata::MethodInfo& method) {
  if (transaction.Response_code > 400) return true;
  // The status is tested first, so a 500 without spans is an error. The empty test guards front().
  return !method.Span_info.empty() && method.Span_info.front().Iserror != 0;
}

// expressions_ is copied from the parameter and database_details_ takes it by move. This relies on
// expressions_ being declared before database_details_ in the class, since members are initialised
// in that order. The log is kept by reference and must outlive the processor.
TransactionProcessor::TransactionProcessor(utillogger::Log& log,
                                           std::shared_ptr<const transactiondata::RegularExpressions> expressions,
                                           PipelineHooks hooks)
    : log_(log), expressions_(expressions), hooks_(std::move(hooks)), database_details_(std::move(expressions)) {}

TransactionOutcome TransactionProcessor::ProcessTransaction(InstanceMetrics& metrics, transactiondata::APMData& record,
                                                            const response::InstanceConfiguration& configuration) {
  transactiondata::ApplicationInfo& application = record.Application_info;
  transactiondata::TransactionInfo& transaction = record.Transaction_info;
  transactiondata::MethodInfo& method = record.Method_info;
  // A reference, not a copy: grouping, masking and ProcessTransactionInfo change the name in the
  // record, and later log lines show its current form.
  std::string& name = transaction.Request_url;
  const response::ConfigInfo& instance_settings = *configuration.Config_info;

  log_.LogMessage(utillogger::INFO, "Processing transaction [%s]", name);
  ProcessAppParameters(record.App_parameters, metrics, *hooks_.app_parameters, log_);
  ProcessRUMAppkeys(TransactionRumAppkey(transaction), metrics);
  // Taken before grouping and masking rewrite the name, so it keeps the real path, such as
  // "/shop/cart/7".
  transaction.Exact_url = GetExactURL(transaction);

  if (CheckAndDropTransaction(name, instance_settings.Transaction_skip_listening_regex,
                              instance_settings.Transaction_skip_patterns_regex_list, log_)) {
    log_.LogMessage(utillogger::INFO, "Dropped [%s] transaction", name);
    return TransactionOutcome::kDropped;
  }
  if (CheckAndGroupTransaction(name, instance_settings.Transaction_grouping_regex_map,
                               instance_settings.Transaction_prefix_grouping_map, log_)) {
    log_.LogMessage(utillogger::INFO, "Grouped transaction to [%s]", name);
  }
  name = transactiondata::ReplaceNumber(name, *expressions_);

  const response::ConfigInfoSnapshot settings_in_force = configuration.ConfigInfoFor(name);
  const response::ConfigInfo& settings = *settings_in_force;
  // Only type 0 is subject to this setting; type 2 passes although it also gets the background
  // prefix.
  if (transaction.Transaction_type == 0 && !settings.Bgtransaction_tracking_enabled) {
    log_.LogMessage(utillogger::INFO, "Dropping transaction because background transaction tracking is disabled");
    return TransactionOutcome::kDropped;
  }
  if (CheckIfErrorCodeSetToBeIgnored(transaction.Response_code, settings)) {
    log_.LogMessage(utillogger::INFO, "Dropping transaction because [%d] status code is set to be ignored",
                    transaction.Response_code);
    return TransactionOutcome::kDropped;
  }
  transaction.Error_transaction = CheckIfTransactionIsError(transaction, method);
  if (transaction.Error_transaction) {
    log_.LogMessage(utillogger::DEBUG, "Transaction [%s] marked as error transaction", name);
  }

  ProcessTransactionInfo(log_, transaction, settings);
  ProcessMethodInfo(log_, application, method, settings, *expressions_, &database_details_);
  // The name is listed before the metrics stage answers, so it stays listed when that stage
  // refuses the transaction.
  metrics.Transaction_name_list->Insert(name);

  const TransactionRecords records{settings, application, transaction, method};
  if (!hooks_.transaction_metrics->Process(records, metrics)) {
    log_.LogMessage(utillogger::INFO, "Transaction [%s] dropped", name);
    return TransactionOutcome::kDropped;
  }
  // The component and error stages come before the trace trees, which look up the component,
  // exception and error records by name. The span stage comes last because it takes texts and maps
  // out of the record.
  hooks_.component_metrics->Process(records, metrics);
  hooks_.error_metrics->Process(records, metrics);
  hooks_.trace_trees->Process(records, metrics);
  hooks_.trace_spans->Process(records, metrics);
  log_.LogMessage(utillogger::INFO, "Transaction [%s] processed", name);
  return TransactionOutcome::kProcessed;
}

}  // namespace apmprocessor
