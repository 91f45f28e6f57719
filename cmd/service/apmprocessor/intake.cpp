#include "cmd/service/apmprocessor/intake.h"

#include <utility>

namespace apmprocessor {

namespace {
ProcessorOptions WithStopCheck(ProcessorOptions options, std::function<bool()> stop_requested) {
  if (stop_requested) options.stop_requested = std::move(stop_requested);
  return options;
}
}  // namespace

APMIntake::APMIntake(IntakeDependencies deps)
    : configurations_(deps.configurations),
      metrics_(deps.log),
      processor_(deps.log, deps.queue, metrics_, deps.configurations, std::move(deps.expressions),
                 std::move(deps.hooks), deps.shutdown, WithStopCheck(deps.options, std::move(deps.stop_requested))) {}

void APMIntake::UpdateInstanceStateInInstanceMetricsMap() {
  metrics_.UpdateInstanceStateInInstanceMetricsMap([this] { return configurations_.ConfiguredInstanceIds(); });
}

}  // namespace apmprocessor
