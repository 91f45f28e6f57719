// APMDataProcessor: the one consumer of the APM queue. It takes the records
// one at a time in queue order and puts each through the instance gate:
//
//   1. an empty instance id, or 2. an instance without configuration: the
//      record is dropped with an INFO line naming the transaction;
//   3. under the processing lock: the instance's record is made if missing
//      (it stays even when the instance turns out inactive);
//   4. an instance whose status is neither 911 nor 920 is dropped (INFO);
//   5. the instance is marked as having delivered data;
//   6. a record of type 0 is processed as a transaction, other types pass the
//      gate without being aggregated;
//   7. the trace-span sets waiting in the record are counted and the lock
//      is released; 8. at kEarlySendSpanSets or more they are sent at once.
//
// The configuration snapshot is taken once (step 2) and serves the status
// test and the settings of the whole transaction, so one transaction never
// mixes two configuration versions.
//
//   APMDataProcessor processor(log, queue, metrics, configurations, expressions, hooks, shutdown, {});
//   std::thread t([&] { RecoverOnPanic([&] { processor.StartAPMDataprocessor(); }, &panics); });
//
// With options.health set, each record is counted in the slot of its
// instance id: received, or dropped with its reason (empty id, unknown
// instance, inactive, skipped by a rule or setting, failed).
//
// StartAPMDataprocessor registers the stop flag "sl_apmdataprocessor" and
// blocks on the queue for at most options.wait between looks at it. A record
// whose processing throws (a failed record) is consumed, never retried; the
// exception leaves StartAPMDataprocessor with the lock released, and the
// supervision calls it again at once: the processor keeps its state and
// carries on with the next record. A stop requested before a re-entry is
// seen through options.stop_requested.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "cmd/service/apmprocessor/instance_metrics_store.h"
#include "cmd/service/apmprocessor/transactionprocessor.h"
#include "cmd/service/datachannel/apmdispatch.h"
#include "cmd/service/health/counters.h"
#include "cmd/service/instanceconfig/store.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilshutdown/shutdown.h"

namespace apmprocessor {

inline constexpr const char* kAPMDataProcessorListener = "sl_apmdataprocessor";
// Longest blocking take from the APM queue between looks at the stop flag.
inline constexpr std::chrono::milliseconds kProcessorWait{1000};
// Waiting trace-span sets of one instance that trigger the early send.
inline constexpr std::size_t kEarlySendSpanSets = 100;

struct ProcessorOptions {
  std::chrono::milliseconds wait = kProcessorWait;
  // Pause before the first take (not on a re-entry); ends at once at a stop.
  // Zero but for tests and demonstrations of a stalled processor.
  std::chrono::milliseconds start_delay{0};
  // True once the service is stopping (checked at every entry).
  std::function<bool()> stop_requested;
  // Where records are counted per instance; null: nowhere.
  health::Counters* health = nullptr;
};

class APMDataProcessor {
 public:
  APMDataProcessor(utillogger::Log& log, datachannel::APMDataQueue& queue, InstanceMetricsStore& metrics,
                   const instanceconfig::InstanceConfigurationStore& configurations,
                   std::shared_ptr<const transactiondata::RegularExpressions> expressions, PipelineHooks hooks,
                   utilshutdown::ShutdownHandler& shutdown, ProcessorOptions options);
  APMDataProcessor(const APMDataProcessor&) = delete;
  APMDataProcessor& operator=(const APMDataProcessor&) = delete;

  // Takes and processes records until the stop flag is cleared or Stop() is called.
  void StartAPMDataprocessor();
  // Ends StartAPMDataprocessor within one wait; any thread.
  void Stop() { stop_requested_.store(true); }

  // The gate and the processing of one record.
  void ProcessAPMData(transactiondata::APMData record);

  TransactionProcessor& Transactions() { return transactions_; }

 private:
  utillogger::Log& log_;
  datachannel::APMDataQueue& queue_;
  InstanceMetricsStore& metrics_;
  const instanceconfig::InstanceConfigurationStore& configurations_;
  TransactionProcessor transactions_;
  utilshutdown::ShutdownHandler& shutdown_;
  const ProcessorOptions options_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> started_{false};  // the first entry has begun
};

}  // namespace apmprocessor
