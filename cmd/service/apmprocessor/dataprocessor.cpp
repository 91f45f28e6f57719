/*
 * Runs the consumer loop of the APM queue and passes each record it takes through the instance
 * gate to the transaction pipeline. The loop checks two stop signals between takes: the registered
 * listener and the processor's own flag. Metrics are changed under the store's lock, while the
 * configuration lookup comes before it and the early send after it. An exception from a record is
 * counted and passed on, which ends the loop until the caller enters it again.
 */
#include "cmd/service/apmprocessor/dataprocessor.h"

#include <optional>
#include <utility>

namespace apmprocessor {

APMDataProcessor::APMDataProcessor(utillogger::Log& log, datachannel::APMDataQueue& queue,
                                   InstanceMetricsStore& metrics,
                                   const instanceconfig::InstanceConfigurationStore& configurations,
                                   std::shared_ptr<const transactiondata::RegularExpressions> expressions,
                                   PipelineHooks hooks, utilshutdown::ShutdownHandler& shutdown,
                                   ProcessorOptions options)
    : log_(log),
      queue_(queue),
      metrics_(metrics),
      configurations_(configurations),
      transactions_(log, std::move(expressions), std::move(hooks)),
      shutdown_(shutdown),
      options_(std::move(options)) {}

void APMDataProcessor::StartAPMDataprocessor() {
  std::shared_ptr<utilshutdown::ShutdownListener> listener = shutdown_.GetListener(kAPMDataProcessorListener);
  // The listener is fetched before the question is asked, so a stop that comes between the two
  // still reaches it.
  if (options_.stop_requested && options_.stop_requested()) listener->Shutdown();
  // The exchange stands first so that the first entry is noted even without a delay; a re-entry
  // then finds true and skips the pause.
  if (!started_.exchange(true) && options_.start_delay.count() > 0) listener->SleepFor(options_.start_delay);
  while (listener->Running() && !stop_requested_.load()) {
    // The record's bytes stay charged to the budget until it is processed.
    std::optional<utildatatype::Charged<transactiondata::APMData>> item = queue_.DequeueWaitCharged(options_.wait);
    // An empty result means the wait ran out; the loop condition then looks at the stop signals
    // again.
    if (!item) continue;
    ProcessAPMData(std::move(item->value));
  }
}

void APMDataProcessor::ProcessAPMData(transactiondata::APMData record) {
  // Both names refer into the record, so it must stay whole until the early send at the end has
  // used the id.
  const std::string& id = record.Application_info.Instance_id;
  const std::string& name = record.Transaction_info.Request_url;
  // The instance's slot, found once per record.
  health::InstanceCounters* counted = options_.health != nullptr ? &options_.health->Instance(id) : nullptr;
  if (counted != nullptr) health::Add(counted->received);
  if (id.empty()) {
    if (counted != nullptr) counted->Drop(health::DropReason::kEmptyId);
    log_.LogMessage(utillogger::INFO, "Dropped [%s] transaction because instance id is empty", name);
    return;
  }
  const std::shared_ptr<const response::InstanceConfiguration> configuration =
      configurations_.GetInstanceConfiguration(id);
  if (!configuration) {
    if (counted != nullptr) counted->Drop(health::DropReason::kUnknownInstance);
    log_.LogMessage(utillogger::INFO, "Dropped [%s] transaction because instance configuration unavailable", name);
    return;
  }

  // Declared outside the try block because the count is read under the lock but used after its
  // release.
  std::size_t waiting_span_sets = 0;
  try {
    InstanceMetricsStore::Lock lock = metrics_.Acquire();
    InstanceMetrics& metrics = metrics_.FindOrCreate(lock, id);
    if (!response::IsActiveCode(configuration->Response_code)) {
      if (counted != nullptr) counted->Drop(health::DropReason::kInactive);
      log_.LogMessage(utillogger::INFO, "Dropped [%s] transaction because instance is not active", name);
    } else {
      metrics_.ApplicationCommunicationStatus().Insert(id);
      if (record.Type == transactiondata::kTransactionRecordType &&
          transactions_.ProcessTransaction(metrics, record, *configuration) == TransactionOutcome::kDropped &&
          counted != nullptr) {
        counted->Drop(health::DropReason::kSkipped);
      }
    }
    // Also counted for an inactive instance, so sets left from its active time can still trigger
    // the send.
    waiting_span_sets = metrics.Tracespan_metrics_map.size();
  } catch (...) {
    // Unwinding has already released the lock here; the rethrow leaves the reporting to the caller
    // of the loop.
    if (counted != nullptr) counted->Drop(health::DropReason::kFailed);
    throw;
  }
  // Must stay outside the locked block: the sender may take the store's lock itself, as the one in
  // the tests does.
  if (waiting_span_sets >= kEarlySendSpanSets) transactions_.Hooks().early_send->SendAPMAllTraceOnlyForInstanceId(id);
}

}  // namespace apmprocessor
