#include "cmd/service/datachannel/segregator.h"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "pkg/utilrecover/recover.h"
#include "pkg/utilstd/base64.h"

namespace datachannel {

DataSegregator::DataSegregator(utillogger::Log& log, DataStorageQueue& storage, APMDataQueue& apm_queue,
                               utilshutdown::ShutdownHandler& shutdown, SegregatorOptions options)
    : log_(log), storage_(storage), apm_queue_(apm_queue), shutdown_(shutdown), options_(std::move(options)) {}

void DataSegregator::Start() {
  std::shared_ptr<utilshutdown::ShutdownListener> listener = shutdown_.GetListener(kDataSegregatorListener);
  int idle_polls = 0;
  while (listener->Running() && !stop_requested_.load()) {
    // The line's charge is held until it has been processed.
    std::optional<utildatatype::Charged<std::string>> line = storage_.DequeueCharged();
    if (!line) {
      if (idle_polls < options_.polls_before_wait) {
        ++idle_polls;
        std::this_thread::sleep_for(options_.poll);
        continue;
      }
      line = storage_.DequeueWaitCharged(options_.wait);
      if (!line) continue;
    }
    idle_polls = 0;
    ProcessDataPayload(line->value);
  }
}

void DataSegregator::ProcessDataPayload(std::string_view line) {
  std::string& decoded = decoded_;  // reused from line to line
  if (utilerror::Error err = utilstd::DecodeBase64Into(line, decoded)) {
    log_.LogMessage(utillogger::WARNING, "Skipping because decode failed [%v]", err);
    return;
  }
  log_.LogMessage(utillogger::DEV, "Decoded data payload : %s", decoded);

  // The record may hold what the budget has left, its own object included.
  utiljson::DecodeOptions limit;
  std::size_t held = 0;
  limit.memory_used = &held;
  if (const utildatatype::MemoryBudget* budget = apm_queue_.Budget()) {
    const std::size_t available = budget->Available();
    limit.memory_limit = available > sizeof(transactiondata::APMData) ? available - sizeof(transactiondata::APMData) : 0;
  }
  utilerror::Result<transactiondata::DataPayload> payload = transactiondata::DecodeDataPayload(decoded, limit);
  if (!payload.ok()) {
    if (payload.error().Message() == utiljson::kMemoryLimitError) {
      RefuseAPMData(utilerror::Error(utildatatype::kMemoryBudgetFull), log_);
      return;
    }
    log_.LogMessage(utillogger::WARNING, "Cannot parse transaction data [%v] %s", payload.error(), decoded);
    return;
  }
  log_.LogMessage(utillogger::INFO, "Processing transaction data");
  // A payload may carry custom metrics only.
  if (payload->Custom_metrics_data.Data && options_.cm_queue != nullptr) {
    const std::size_t cm_held = transactiondata::HeldBytes(payload->Custom_metrics_data);
    held -= std::min(held, cm_held);
    InsertIntoCMDataQueue(std::move(payload->Custom_metrics_data), sizeof(transactiondata::CustomMetricsData) + cm_held,
                          *options_.cm_queue, log_);
  }
  if (!payload->APM_data.Data) return;
  log_.LogMessage(utillogger::INFO, "APM data present");
  Dispatch(std::move(payload->APM_data), sizeof(transactiondata::APMData) + held, decoded.size());
}

void DataSegregator::Dispatch(transactiondata::APMData record, std::size_t bytes, std::size_t payload_bytes) {
  utilrecover::ExecuteSafe(
      [this, &record, bytes, payload_bytes] {
        if (record.Transaction_info.Async > 0) {
          if (options_.async_handler) {
            options_.async_handler(std::move(record), payload_bytes);
          } else {
            log_.LogMessage(utillogger::DEBUG,
                            "Asynchronous transaction part [%s] dropped: no asynchronous assembly",
                            record.Transaction_info.Trace_id);
          }
          return;
        }
        InsertIntoAPMDataQueue(std::move(record), bytes, apm_queue_, log_);
      },
      options_.panic_queue);
}

}  // namespace datachannel
