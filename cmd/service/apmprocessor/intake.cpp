/*
 * Wires the APM intake together: it reads the start delay, chooses the service's pipeline stages,
 * and builds the processor on top of the metrics store. The processor receives a reference to the
 * store, so both live in one APMIntake and share the same records. Maintenance goes to the store,
 * with the configuration store as the source of ids.
 */
#include "cmd/service/apmprocessor/intake.h"

#include <cstdlib>
#include <utility>

#include "cmd/service/apmprocessor/appparametermetrics.h"
#include "cmd/service/apmprocessor/componentmetrics.h"
#include "cmd/service/apmprocessor/errormetrics.h"
#include "cmd/service/apmprocessor/metricsmanager.h"
#include "cmd/service/apmprocessor/tracemanager.h"

namespace apmprocessor {

std::chrono::milliseconds StartDelayFromEnvironment(const char* variable_value) {
  if (variable_value == nullptr) return std::chrono::milliseconds(0);
  char* end = nullptr;
  const long long ms = std::strtoll(variable_value, &end, 10);
  // Text must be a whole number to its last character: "250" gives 250 ms, while "250ms", "abc",
  // an empty value and "-5" all give zero.
  if (end == variable_value || *end != '\0' || ms <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(ms);
}

PipelineHooks ServicePipelineHooks(utillogger::Log& log, SpanRecordIdentity spans) {
  PipelineHooks hooks;
  hooks.app_parameters = std::make_shared<AppParameterMetrics>();
  hooks.transaction_metrics = std::make_shared<TransactionMetrics>(log);
  auto components = std::make_shared<ComponentMetrics>();
  // The component stage and the trace-tree stage hold the same object. This copy of the pointer
  // has to be taken before the move below empties `components`.
  hooks.component_metrics = components;
  hooks.error_metrics = std::make_shared<ErrorMetrics>(log);
  hooks.trace_trees = std::make_shared<TraceTrees>(log, std::move(components));
  hooks.trace_spans = std::make_shared<TraceSpans>(std::move(spans));
  return hooks;
}

namespace {
ProcessorOptions WithStopCheck(ProcessorOptions options, std::function<bool()> stop_requested) {
  // An empty function leaves the check already in the options in place.
  if (stop_requested) options.stop_requested = std::move(stop_requested);
  return options;
}
}  // namespace

// Members are built in declaration order, so metrics_ exists before processor_ takes a reference
// to it, and it is destroyed after processor_.
APMIntake::APMIntake(IntakeDependencies deps)
    : configurations_(deps.configurations),
      metrics_(deps.log),
      processor_(deps.log, deps.queue, metrics_, deps.configurations, std::move(deps.expressions),
                 std::move(deps.hooks), deps.shutdown, WithStopCheck(deps.options, std::move(deps.stop_requested))) {}

void APMIntake::UpdateInstanceStateInInstanceMetricsMap() {
  // The store calls this while it holds the processing lock, so the configuration lock is taken
  // inside it.
  metrics_.UpdateInstanceStateInInstanceMetricsMap([this] { return configurations_.ConfiguredInstanceIds(); });
}

}  // namespace apmprocessor
