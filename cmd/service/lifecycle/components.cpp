#include "cmd/service/lifecycle/components.h"

#include "cmd/service/apmprocessor/intake.h"
#include "cmd/service/apmprocessor/stages.h"
#include "cmd/service/datachannel/dataport.h"
#include "cmd/service/datachannel/segregator.h"
#include "cmd/service/lifecycle/startup.h"
#include "cmd/service/lifecycle/registration.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace lifecycle {

namespace {

// The data port, on the configured bind address; the port and address are
// read once, at the task's start.
void StartDataCommunication(ServiceContext& ctx) {
  const configuration::ExporterConfiguration& record = ctx.configuration.Current()->exporterconfiguration;
  datachannel::DataPortOptions options;
  options.bind_address = BindAddress(record);
  options.port = static_cast<std::uint16_t>(record.Agent_data_port);
  datachannel::DataCommunication port(ctx.servicelogger, ctx.Data_storage_queue, ctx.shutdownhandler, options);
  (void)port.Start();  // a listen failure is logged by the port and ends the task
}

void StartDataSegregator(ServiceContext& ctx) {
  datachannel::SegregatorOptions options;
  options.panic_queue = &ctx.channel_panic;
  datachannel::DataSegregator segregator(ctx.servicelogger, ctx.Data_storage_queue, ctx.APMData_queue,
                                         ctx.shutdownhandler, options);
  segregator.Start();
}

// Instance registration (configuration store, connect handshake, collector
// answers, status port) and the APM intake beside it (instance metrics, data
// processor): made with the shared state, kept for the process's life.
struct RegistrationHolder {
  std::unique_ptr<Registration> registration;
  std::unique_ptr<apmprocessor::APMIntake> apm;
};

void InitialiseRegistration(RegistrationHolder& holder, ServiceContext& ctx) {
  RegistrationDependencies deps{
      ctx.servicelogger,    ctx.configuration,     ctx.environment,
      ctx.shutdownhandler,  ctx.UPDATE_AVAILABLE,  [&ctx] { StopService(ctx); },
      &ctx.channel_panic,   (std::filesystem::path(ctx.INSTALLATION_ROOT()) / "conf").string()};
  deps.retry_schedule =
      RetryScheduleFromEnvironment(std::getenv(kConnectRetryPauseVariable));
  holder.registration = std::make_unique<Registration>(std::move(deps));
  holder.apm = std::make_unique<apmprocessor::APMIntake>(apmprocessor::IntakeDependencies{
      ctx.servicelogger, ctx.APMData_queue, holder.registration->Store(),
      transactiondata::InitialiseRegularExpressions(ctx.servicelogger), ctx.shutdownhandler,
      [&ctx] { return ctx.StopRequested(); }, apmprocessor::ServiceStages(ctx.servicelogger),
      {.start_delay =
           apmprocessor::StartDelayFromEnvironment(std::getenv(apmprocessor::kProcessorStartDelayVariable))}});
}

void StartStatusCommunication(RegistrationHolder& holder, ServiceContext& ctx) {
  const configuration::ExporterConfiguration& record = ctx.configuration.Current()->exporterconfiguration;
  statuschannel::StatusPortOptions options;
  options.bind_address = BindAddress(record);
  options.port = static_cast<std::uint16_t>(record.Agent_status_port);
  (void)holder.registration->StartStatusCommunication(options);  // a listen failure is logged and ends the task
}

}  // namespace

Components ServiceComponents() {
  Components components;
  auto registration = std::make_shared<RegistrationHolder>();
  components.initialise_shared_state = [registration](ServiceContext& ctx) { InitialiseRegistration(*registration, ctx); };
  components.status_communication = [registration](ServiceContext& ctx) {
    StartStatusCommunication(*registration, ctx);
  };
  components.data_communication = StartDataCommunication;
  components.data_segregator = StartDataSegregator;
  components.apm_dataprocessor = [registration](ServiceContext&) {
    registration->apm->Processor().StartAPMDataprocessor();
  };
  components.update_instance_state = [registration](ServiceContext&) {
    registration->apm->UpdateInstanceStateInInstanceMetricsMap();
  };
  return components;
}

}  // namespace lifecycle
