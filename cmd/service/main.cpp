// The service program: parses its few options (or runs the "status"
// command), sets up signal routing and the service-support layer, builds the
// one ServiceContext and runs the start-up order. The process ends when that order has run (the service log stopped
// last), without waiting for tasks still blocked in accept or in flight.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/service/health/status_command.h"
#include "cmd/service/lifecycle/components.h"
#include "cmd/service/lifecycle/options.h"
#include "cmd/service/lifecycle/service_context.h"
#include "cmd/service/lifecycle/startup.h"
#include "platform/process.h"
#include "platform/service_support_factory.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "service";
  utilerror::Result<lifecycle::CommandLine> command_line =
      lifecycle::ParseCommandLine(platform::ProgramArguments(argc, argv));
  if (!command_line.ok()) {
    std::fprintf(stderr, "%s\n\n%s", command_line.error().Message().c_str(), lifecycle::Usage(program).c_str());
    return 2;
  }
  if (command_line->help) {
    std::fputs(lifecycle::Usage(program).c_str(), stdout);
    return 0;
  }
  if (command_line->status) {
    utilhttp::SystemSender sender;
    const health::StatusReport report = health::RunStatusCommand(
        lifecycle::SetCurrentDirectory(platform::ExecutablePath()).INSTALLATION_ROOT, sender);
    std::fputs(report.text.c_str(), stdout);
    return report.exit_status;
  }

  // Before any thread starts: the stop signals are taken by the router.
  platform::IgnoreBrokenPipe();
  platform::SignalRouter signals;
  (void)signals.Start({SIGTERM, SIGINT, platform::kReloadSignal});
  std::unique_ptr<platform::ServiceSupport> support = platform::NewServiceSupport(signals);

  // Lives until the process exits; never destroyed (tasks may still use it).
  auto* ctx = new lifecycle::ServiceContext(lifecycle::SetCurrentDirectory(platform::ExecutablePath()),
                                            command_line->timing, *support, command_line->limits);
  // SIGHUP re-reads the configuration file (the daemon convention; Windows has
  // no such signal). A console
  // run stops on SIGTERM and SIGINT; under the service manager the dispatcher
  // takes SIGTERM first while it runs.
  signals.Push([ctx](int signal) {
    if (signal == platform::kReloadSignal) {
      ctx->RequestReload();
    } else {
      lifecycle::StopService(*ctx);
    }
    return true;
  });

  static const lifecycle::Components components = lifecycle::ServiceComponents();
  lifecycle::Run(*ctx, components);
  // Under the service manager the process ends after the manager has taken
  // the "stopped" report, not before.
  (void)ctx->WaitServiceManagerEnded(lifecycle::kServiceManagerEndWait);

  std::fflush(nullptr);
  std::_Exit(0);
}
