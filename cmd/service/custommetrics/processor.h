// The custom-metrics processor: takes records off CMData_queue one at a time
// and folds them into the store of the current interval (application key ->
// tag group -> kind -> name), which CM_process_mutex guards.
//
//   CMDataProcessor processor(log, queue, CM_process_mutex, Datalake_metrics_map, shutdown);
//   std::thread t([&] { processor.StartCMDataprocessor(); });  // until stopped
//
// Each metric is checked (name, type and unit type non-empty; otherwise it is
// skipped silently), its values converted to the base unit of its unit type
// (an unknown unit keeps them; an unknown unit type leaves none), and it is
// folded into the group of its tag map (a new group keeps that metric's tags)
// by its lower-cased type: count, gauge, histogram or rate. An unknown type
// still creates its group; an application key is stored even when all its
// metrics were skipped.
//
// With counters given, the metrics folded in are counted as taken and the
// ones skipped for want of a name, type or unit type as refused.
//
// Conversion and tag keys are worked out before the lock is taken; the lock
// is held while the store is read and updated, released also when that
// fails. StartCMDataprocessor registers the stop flag "sl_cmdataprocessor"
// and ends within one `wait` after it is cleared or Stop() is called.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cmd/service/datachannel/cmdispatch.h"
#include "cmd/service/health/counters.h"
#include "internal/cm/inputdata/transactiondata/custommetricsdata.h"
#include "internal/cm/outputdata/datalakemetrics/datalakemetrics.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilshutdown/shutdown.h"

namespace custommetrics {

inline constexpr const char* kCMDataProcessorListener = "sl_cmdataprocessor";
// Longest blocking take from the queue between looks at the stop flag.
inline constexpr std::chrono::milliseconds kCMProcessorWait{1000};

class CMDataProcessor {
 public:
  CMDataProcessor(utillogger::Log& log, datachannel::CMDataQueue& queue, std::mutex& process_mutex,
                  datalakemetrics::DatalakeMetricsMap& store, utilshutdown::ShutdownHandler& shutdown,
                  std::chrono::milliseconds wait = kCMProcessorWait,
                  health::CustomMetricCounters* counters = nullptr);
  CMDataProcessor(const CMDataProcessor&) = delete;
  CMDataProcessor& operator=(const CMDataProcessor&) = delete;

  // Drains the queue until stopped.
  void StartCMDataprocessor();
  // Ends StartCMDataprocessor within one wait; may be called from any thread.
  void Stop() { stop_requested_.store(true); }

  // Folds one record into the store (its values are converted in place).
  void ProcessCustomMetricsData(transactiondata::CustomMetricsData& data);

 private:
  utillogger::Log& log_;
  datachannel::CMDataQueue& queue_;
  std::mutex& process_mutex_;  // CM_process_mutex
  datalakemetrics::DatalakeMetricsMap& store_;  // Datalake_metrics_map
  utilshutdown::ShutdownHandler& shutdown_;
  const std::chrono::milliseconds wait_;
  health::CustomMetricCounters* const counters_;
  std::atomic<bool> stop_requested_{false};
};

// True when the metric may be aggregated: name, type and unit type set.
bool ValidateMetric(const transactiondata::Metric& metric);

// Converts the metric's values in place by its lower-cased unit type: "size"
// to bytes, "time" to milliseconds, "count" by its multiplier. An unknown unit
// keeps them; any other unit type empties the list.
void ConvertToBaseUnit(transactiondata::Metric& metric);

// Fetch or create the record named by the metric in the kind's map, and
// update it.
void ProcessCountMetrics(std::unordered_map<std::string, count::CustomMetricCount>& records,
                         const transactiondata::Metric& metric);
void ProcessGaugeMetrics(std::unordered_map<std::string, gauge::CustomMetricGauge>& records,
                         const transactiondata::Metric& metric);
void ProcessHistogramMetrics(std::unordered_map<std::string, histogram::CustomMetricHistogram>& records,
                             const transactiondata::Metric& metric);
void ProcessRateMetrics(std::unordered_map<std::string, rate::CustomMetricRate>& records,
                        const transactiondata::Metric& metric);

}  // namespace custommetrics
