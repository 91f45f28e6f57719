// APMIntake: the service's APM intake as one object, made once at start-up
// beside the registration and kept for the process's life: the instance
// metrics store and the APM data processor that fills it from the APM queue.
//
//   APMIntake intake({log, queue, registration.Store(), expressions, shutdown, stop_requested});
//   intake.Processor().StartAPMDataprocessor();               // the processor task
//   intake.UpdateInstanceStateInInstanceMetricsMap();         // after each send cycle
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "cmd/service/apmprocessor/dataprocessor.h"
#include "cmd/service/apmprocessor/instance_metrics_store.h"
#include "cmd/service/apmprocessor/tracemanager.h"

namespace apmprocessor {

// Test and demonstration knob: a positive whole number of milliseconds in
// this variable holds the APM data processor back that long after the start
// (records wait in the APM queue, as behind a stalled processor).
inline constexpr const char* kProcessorStartDelayVariable = "APM_PROCESSOR_START_DELAY_MS";

// The delay the variable's value asks for; zero when unset or not a positive number.
std::chrono::milliseconds StartDelayFromEnvironment(const char* variable_value);

// The stages the service runs, writing to `log` (which must outlive them);
// span records name the service as `spans` says.
PipelineHooks ServicePipelineHooks(utillogger::Log& log, SpanRecordIdentity spans = {});

struct IntakeDependencies {
  utillogger::Log& log;
  datachannel::APMDataQueue& queue;
  const instanceconfig::InstanceConfigurationStore& configurations;
  std::shared_ptr<const transactiondata::RegularExpressions> expressions;
  utilshutdown::ShutdownHandler& shutdown;
  std::function<bool()> stop_requested;
  PipelineHooks hooks = {};
  ProcessorOptions options = {};  // its stop_requested is set from the member above
};

class APMIntake {
 public:
  explicit APMIntake(IntakeDependencies deps);
  APMIntake(const APMIntake&) = delete;
  APMIntake& operator=(const APMIntake&) = delete;

  InstanceMetricsStore& Metrics() { return metrics_; }
  APMDataProcessor& Processor() { return processor_; }

  // The maintenance step with the instances the configuration store lists.
  void UpdateInstanceStateInInstanceMetricsMap();

 private:
  const instanceconfig::InstanceConfigurationStore& configurations_;
  InstanceMetricsStore metrics_;
  APMDataProcessor processor_;
};

}  // namespace apmprocessor
