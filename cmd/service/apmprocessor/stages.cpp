/*
 * Creates the stage objects and hands them over in one set of hooks held by shared pointers.
 */
#include "cmd/service/apmprocessor/stages.h"

#include <memory>

#include "cmd/service/apmprocessor/componentmetrics.h"
#include "cmd/service/apmprocessor/errormetrics.h"
#include "cmd/service/apmprocessor/tracemanager.h"

namespace apmprocessor {

PipelineHooks ServiceStages(utillogger::Log& log) {
  PipelineHooks hooks;
  hooks.app_parameters = std::make_shared<AppParameterMetrics>();
  // The trace stage receives this same object, so it and the component hook work with one
  // instance.
  auto components = std::make_shared<ComponentMetrics>();
  hooks.component_metrics = components;
  hooks.error_metrics = std::make_shared<ErrorMetrics>(log);
  hooks.trace_trees = std::make_shared<TraceTrees>(log, components);
  return hooks;
}

}  // namespace apmprocessor
