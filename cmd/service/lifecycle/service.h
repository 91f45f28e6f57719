// The running service: its tasks, the once-a-second supervision loop with the
// minute duty, the polling task with the send duties, the panic listener.
//
// Tasks started by StartService, in order: the panic listener (bare), then,
// each under RecoverOnPanic with the panic queue: the service-control task,
// the status port, the data port, the data segregator, the APM processor, the
// asynchronous assembly's scheduler, the custom-metrics processor and the
// polling task. Task threads are kept in the
// context's task list; the process does not wait for them at exit.
#pragma once

#include "cmd/service/lifecycle/service_context.h"

namespace lifecycle {

// Logs "Starting service [1.0.2.0]", starts the tasks, runs the supervision
// loop (the minute duty, and a reload at the pass after RequestReload) until
// "sl_service" is cleared, then hands the shutdown report to the
// panic listener, waits one tick and returns.
void StartService(ServiceContext& ctx, const Components& components);

// The polling task: every Service_polling_interval + 1 ticks (the interval
// read at every pass) starts the two send duties without waiting.
void ExecuteEveryPollIntervalTask(ServiceContext& ctx, const Components& components);

enum class ReloadTrigger {
  kModified,   // the minute duty: only when the modification time changed
  kRequested,  // SIGHUP: at once, changed or not
};

// Re-reads the configuration file when the trigger asks for it, with the
// modification line when the file's time differs from the loaded one and the
// error line when the read fails.
void ReloadConfiguration(ServiceContext& ctx, ReloadTrigger trigger);

// Re-reads the configuration when the file's modification time differs from
// the loaded one, then asks the service log to rotate.
void ExecuteEveryMinuteTask(ServiceContext& ctx);

// Writes every report to the panic log (one file per report) until a report
// has been taken after "sl_panic" was cleared, or the queue is closed.
void StartPanicListener(ServiceContext& ctx);

}  // namespace lifecycle
