#include "cmd/service/lifecycle/service.h"

#include <filesystem>
#include <thread>

#include "cmd/service/servicecontrol/servicecontrol.h"
#include "internal/exporter/configuration/file_io.h"
#include "pkg/utilrecover/recover.h"

namespace lifecycle {

namespace fs = std::filesystem;

namespace {

// Runs a task slot under RecoverOnPanic on a thread kept in the context;
// every start after the first is counted as a restart.
void StartTask(ServiceContext& ctx, const Slot& slot) {
  if (!slot) return;
  ctx.tasks.Start([&ctx, slot] {
    bool started = false;
    utilrecover::RecoverOnPanic(
        [&ctx, &slot, &started] {
          if (started) health::Add(ctx.health.process.task_restarts);
          started = true;
          slot(ctx);
        },
        &ctx.channel_panic);
  });
}

// Runs duties one after the other, each under ExecuteSafe, on a detached thread.
void StartDuties(ServiceContext& ctx, std::vector<Slot> duties) {
  ctx.duties.Begin();
  std::thread([&ctx, duties = std::move(duties)] {
    for (const Slot& duty : duties) {
      if (duty) utilrecover::ExecuteSafe([&ctx, &duty] { duty(ctx); }, &ctx.channel_panic);
    }
    ctx.duties.End();
  }).detach();
}

}  // namespace

void StartService(ServiceContext& ctx, const Components& components) {
  ctx.servicelogger.LogMessage(utillogger::INFO, "Starting service [%s]", serviceconfig::kServiceVersion);

  ctx.tasks.Start([&ctx] { StartPanicListener(ctx); });
  const std::string package_name = ctx.configuration.Current()->PACKAGE_NAME;
  ctx.SetServiceManagerRunning(true);
  StartTask(ctx, [package_name](ServiceContext& c) {
    // A stop of the manager returns once the service has ended (its log
    // closed): the manager hears "stopped" only then.
    servicecontrol::StartServiceManager(c.service_support, c.servicelogger, package_name, [&c] {
      StopService(c);
      (void)c.WaitRunEnded(kRunEndWait);
    });
    c.SetServiceManagerRunning(false);
  });
  StartTask(ctx, components.status_communication);
  StartTask(ctx, components.data_communication);
  StartTask(ctx, components.data_segregator);
  StartTask(ctx, components.apm_dataprocessor);
  StartTask(ctx, components.async_handler);
  StartTask(ctx, components.cm_dataprocessor);
  StartTask(ctx, components.health_endpoint);
  StartTask(ctx, [&components](ServiceContext& c) { ExecuteEveryPollIntervalTask(c, components); });

  std::shared_ptr<utilshutdown::ShutdownListener> flag = ctx.shutdownhandler.GetListener(kServiceListener);
  if (ctx.StopRequested()) flag->Shutdown();  // a stop that came before the flag existed
  int counter = 0;
  while (flag->Running()) {
    if (counter > ctx.timing.reload_threshold) {
      utilrecover::ExecuteSafe([&ctx] { ExecuteEveryMinuteTask(ctx); }, &ctx.channel_panic);
      counter = 0;
    }
    if (ctx.TakeReloadRequest()) {
      utilrecover::ExecuteSafe([&ctx] { ReloadConfiguration(ctx, ReloadTrigger::kRequested); }, &ctx.channel_panic);
    }
    flag->SleepFor(ctx.timing.tick);
    ++counter;
  }

  // Wake the panic listener with the shutdown report. A listener that has
  // already ended cannot take it, so the hand-over is given up then (or after
  // a bounded grace) instead of holding the main task forever.
  std::atomic<bool> handed_over{false};
  std::thread reporter([&ctx, &handed_over] {
    ctx.channel_panic.Send(std::string(kShutdownReport));
    handed_over = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + kShutdownReportGrace;
  while (!handed_over && !ctx.panic_listener_ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ctx.channel_panic.Close();
  reporter.join();
}

void ExecuteEveryPollIntervalTask(ServiceContext& ctx, const Components& components) {
  std::shared_ptr<utilshutdown::ShutdownListener> flag = ctx.shutdownhandler.GetListener(kPollIntervalListener);
  if (ctx.StopRequested()) flag->Shutdown();
  int64_t counter = 0;
  while (flag->Running()) {
    if (counter > ctx.configuration.Current()->exporterconfiguration.Service_polling_interval) {
      StartDuties(ctx, {components.send_custom_metrics});
      StartDuties(ctx, {components.send_apm_data, components.update_instance_state});
      counter = 0;
    }
    flag->SleepFor(ctx.timing.tick);
    ++counter;
  }
}

void ReloadConfiguration(ServiceContext& ctx, ReloadTrigger trigger) {
  std::shared_ptr<const serviceconfig::ServiceConfig> config = ctx.configuration.Current();
  const configuration::ExporterConfiguration& record = config->exporterconfiguration;
  utilerror::Result<int64_t> modified = configuration::FileModificationMillis(record.FilePath());
  if (!modified.ok()) {
    ctx.servicelogger.LogMessage(utillogger::WARNING, "%s not found [%v]", record.Filename, modified.error());
    return;
  }
  if (*modified != record.Last_modified_time) {
    ctx.servicelogger.LogMessage(utillogger::INFO, "Configuration file has been modified at [%v] ", *modified);
  } else if (trigger == ReloadTrigger::kModified) {
    return;
  }
  if (utilerror::Error err = serviceconfig::ReadConfigurationFile(ctx.configuration, ctx.servicelogger)) {
    ctx.servicelogger.LogMessage(utillogger::WARNING, "Error reading %s [%v]", record.Filename, err);
  } else {
    health::Add(ctx.health.process.configuration_reloads);
  }
}

void ExecuteEveryMinuteTask(ServiceContext& ctx) {
  ReloadConfiguration(ctx, ReloadTrigger::kModified);
  ctx.servicelogger.Rotate();
}

void StartPanicListener(ServiceContext& ctx) {
  struct EndMark {
    std::atomic<bool>& ended;
    ~EndMark() { ended = true; }
  } end_mark{ctx.panic_listener_ended};
  std::shared_ptr<utilshutdown::ShutdownListener> flag = ctx.shutdownhandler.GetListener(kPanicListener);
  for (;;) {
    std::optional<std::string> report = ctx.channel_panic.Receive(ctx.timing.panic_wait);
    if (!report) {
      if (ctx.channel_panic.Closed()) return;
      continue;
    }
    if (*report != kShutdownReport) health::Add(ctx.health.process.panic_reports);
    ctx.paniclogger.QuickLog(utillogger::WARNING, "%v", *report);
    ctx.paniclogger.RenameOldLogFiles();
    // The listener ends with the shutdown report that follows the stop. A
    // report taken just before the stop does not end it: the shutdown report
    // is still on its way (or the queue gets closed).
    if (*report == kShutdownReport && !flag->Running()) return;
  }
}

}  // namespace lifecycle
