/*
 * Records one transaction's web or background figures under its name and passes on the verdict
 * whether it is tracked. ProcessInstanceMetrics picks the kind by transaction type, gathers the
 * input from settings and records, and lets the metrics record update itself. The update's boolean
 * travels back unchanged to the pipeline, and so does an exception, after a record made just for
 * this call has been removed.
 */
#include "cmd/service/apmprocessor/metricsmanager.h"

namespace apmprocessor {

namespace {

template <class Counts>
Counts LogCounts(const transactiondata::MethodInfo& method) {
  // Copies entry by entry, because the web and background inputs each declare their own container
  // type for the log counts.
  return Counts(method.Log_metrics.begin(), method.Log_metrics.end());
}

// Runs update on the name's record in `map`, made new when absent; a new
// record is taken out again when the update throws.
template <class Map, class Update>
bool UpdateUnderName(Map& map, const std::string& name, Update update) {
  // try_emplace leaves an existing record alone, and `inserted` remembers whether this call made
  // it.
  auto [it, inserted] = map.try_emplace(name);
  try {
    return update(it->second);
  } catch (...) {
    // Only a new record is erased; one that was there before holds earlier transactions and must
    // survive the failure. The iterator is still valid as long as `update` does not change the map
    // itself.
    if (inserted) map.erase(it);
    throw;
  }
}

}  // namespace

apdex::ApdexData InitApdexData(const response::ConfigInfo& settings, const transactiondata::TransactionInfo& transaction,
                               const transactiondata::MethodInfo& method) {
  apdex::ApdexData d;
  d.Response_code = transaction.Response_code;
  d.Transaction_tracking_request_interval = settings.Transaction_tracking_request_interval;
  d.Error_transaction = transaction.Error_transaction;
  d.Transaction_duration = transaction.Transaction_duration;
  d.Bytes_in = transaction.Bytes_in;
  d.Bytes_out = transaction.Bytes_out;
  d.Cpu_time = transaction.Cpu_time;
  d.Apdex_threshold = settings.Apdex_threshold;
  d.Log_metrics = LogCounts<apdex::LogCounts>(method);
  return d;
}

// Background work has its own tracking interval and carries no response code, byte counts or apdex
// threshold.
bckgrnd::BckgrndData InitBckgrndData(const response::ConfigInfo& settings,
                                     const transactiondata::TransactionInfo& transaction,
                                     const transactiondata::MethodInfo& method) {
  bckgrnd::BckgrndData d;
  d.Error_transaction = transaction.Error_transaction;
  d.Bgtransaction_tracking_request_interval = settings.Bgtransaction_tracking_request_interval;
  d.Transaction_duration = transaction.Transaction_duration;
  d.Cpu_time = transaction.Cpu_time;
  d.Log_metrics = LogCounts<bckgrnd::LogCounts>(method);
  return d;
}

bool ProcessInstanceMetrics(const TransactionRecords& records, InstanceMetrics& metrics, utillogger::Log& log) {
  log.LogMessage(utillogger::DEBUG, "Processing Metricsdata");
  const std::string& name = records.transaction.Request_url;
  // Only type 1 is web; 0, 2 and other values fall through to the background figures.
  if (records.transaction.Transaction_type == 1) {
    const apdex::ApdexData d = InitApdexData(records.settings, records.transaction, records.method);
    return UpdateUnderName(metrics.Apdex_metrics_map, name,
                           [&d](apdex::ApdexMetrics& m) { return m.UpdateApdexMetrics(d); });
  }
  const bckgrnd::BckgrndData d = InitBckgrndData(records.settings, records.transaction, records.method);
  return UpdateUnderName(metrics.Bckgrnd_metrics_map, name,
                         [&d](bckgrnd::BckgrndMetrics& m) { return m.UpdateBckgrndMetrics(d); });
}

}  // namespace apmprocessor
