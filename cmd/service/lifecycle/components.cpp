/*
 * Wires the service's tasks to the objects they share. ServiceComponents returns closures over one
 * RegistrationHolder; the shared-state slot fills that holder and has to run before the slots that
 * dereference it. The ports, the segregator, the custom-metrics processor and the health endpoint
 * are locals of their task functions instead, and live no longer than the call that runs them.
 * Agent data passes from the data port through Data_storage_queue to the segregator, which is
 * given the asynchronous handler, APMData_queue and CMData_queue as its ways onward. The send
 * cycle works on the metrics of the intake.
 */
#include "cmd/service/lifecycle/components.h"

#include "cmd/service/apmprocessor/intake.h"
#include "cmd/service/asynchandler/handler.h"
#include "cmd/service/apmsend/application_status.h"
#include "cmd/service/apmsend/requests.h"
#include "cmd/service/apmsend/send_cycle.h"
#include "cmd/service/custommetrics/processor.h"
#include "cmd/service/custommetrics/sender.h"
#include "cmd/service/datachannel/dataport.h"
#include "cmd/service/datachannel/segregator.h"
#include "cmd/service/health/endpoint.h"
#include "cmd/service/health/exposition.h"
#include "cmd/service/health/snapshot.h"
#include "cmd/service/health/status_command.h"
#include "cmd/service/lifecycle/startup.h"
#include "cmd/service/lifecycle/registration.h"

#include "platform/process.h"
#include "pkg/utilstd/time.h"
#include "pkg/utilstd/paths.h"

#include <algorithm>
#include <cstdlib>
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
  options.read_time_limit = ctx.timing.agent_read_limit;
  // The port counts straight into the shared health counters, which HealthSnapshot reads from the
  // health endpoint's task.
  options.counters = &ctx.health.data_port;
  datachannel::DataCommunication port(ctx.servicelogger, ctx.Data_storage_queue, ctx.shutdownhandler, options);
  (void)port.Start();  // a listen failure is logged by the port and ends the task
}

void StartDataSegregator(ServiceContext& ctx, asynchandler::AsyncHandler& async) {
  datachannel::SegregatorOptions options;
  // The handler is captured by reference and may be called until Start returns. The
  // RegistrationHolder owns it, and the slot's closure keeps that holder alive for as long.
  options.async_handler = [&async](transactiondata::APMData part, std::size_t payload_bytes) {
    async.ProcessAsyncAPMData(std::move(part), payload_bytes);
  };
  options.panic_queue = &ctx.channel_panic;
  options.cm_queue = &ctx.CMData_queue;
  datachannel::DataSegregator segregator(ctx.servicelogger, ctx.Data_storage_queue, ctx.APMData_queue,
                                         ctx.shutdownhandler, options);
  segregator.Start();
}

// Takes the same CM_process_mutex and Datalake_metrics_map as SendCustomMetricsData. That map is
// how metrics processed on this task reach the send on another thread, so the mutex has to stay
// the same object in both.
void StartCMDataprocessor(ServiceContext& ctx) {
  custommetrics::CMDataProcessor processor(ctx.servicelogger, ctx.CMData_queue, ctx.CM_process_mutex,
                                           ctx.Datalake_metrics_map, ctx.shutdownhandler,
                                           custommetrics::kCMProcessorWait, &ctx.health.custom_metrics);
  processor.StartCMDataprocessor();
}

// The custom-metrics send runs on a duty thread of its own and sends there,
// with the registration's HTTP sender (as the APM send does).
void SendCustomMetricsData(utilhttp::Sender& sender, ServiceContext& ctx) {
  // Holding the shared pointer keeps this one configuration alive and unchanged in identity for
  // the whole send, even when another becomes current meanwhile.
  const std::shared_ptr<const serviceconfig::ServiceConfig> config = ctx.configuration.Current();
  custommetrics::SendDependencies deps{ctx.servicelogger, sender, utilstd::GetCurrentTimeInUnixMilli};
  custommetrics::SendCustomMetricsData(ctx.CM_process_mutex, ctx.Datalake_metrics_map, config->exporterconfiguration,
                                       deps);
}

// The processor's early span send, handed to the processor before the send
// cycle that serves it exists; attached before any task starts.
class EarlySendRelay : public apmprocessor::EarlySpanSend {
 public:
  void Attach(apmprocessor::EarlySpanSend* target) { target_ = target; }
  void SendAPMAllTraceOnlyForInstanceId(const std::string& instance_id) override {
    // A request that comes before Attach is dropped, not kept for later.
    if (target_ != nullptr) target_->SendAPMAllTraceOnlyForInstanceId(instance_id);
  }

 private:
  // Not owned and not synchronised: set while no task runs yet and only read afterwards. The
  // target has to outlive the processor's calls.
  apmprocessor::EarlySpanSend* target_ = nullptr;
};

// Instance registration (configuration store, connect handshake, collector
// answers, status port), the APM intake beside it (instance metrics, data
// processor, the assembly of asynchronous transactions ahead of it) and the
// send cycle that empties the metrics: made with the shared state, kept for
// the process's life.
struct RegistrationHolder {
  // The order of the members matters on destruction, which runs backwards: the send cycle goes
  // before the requests, the status and the intake it refers to, and the registration, whose store
  // and sender the others use, goes last.
  std::unique_ptr<Registration> registration;
  std::unique_ptr<asynchandler::AsyncHandler> async;
  std::unique_ptr<apmprocessor::APMIntake> apm;
  std::unique_ptr<apmsend::CollectorRequests> requests;
  std::unique_ptr<apmsend::ApplicationStatus> application_status;
  std::unique_ptr<apmsend::SendCycle> send;
};

// The send cycle on the registration's store, answer handling and sender.
void InitialiseSendCycle(RegistrationHolder& holder, ServiceContext& ctx, EarlySendRelay& early_send) {
  Registration& registration = *holder.registration;
  holder.requests = std::make_unique<apmsend::CollectorRequests>(apmsend::CollectorRequestDependencies{
      ctx.servicelogger, ctx.configuration, registration.Sender(), registration.Responses(),
      utilstd::GetCurrentTimeInUnixMilli});
  holder.application_status = std::make_unique<apmsend::ApplicationStatus>(registration.Store(), ctx.servicelogger);
  // The lambdas below capture the object behind this reference, not the local name, so they stay
  // valid after the return as long as holder.requests is not replaced.
  apmsend::CollectorRequests& requests = *holder.requests;
  apmsend::RequestFunctions functions;
  functions.data = [&requests](const std::string& id, const apmsend::InstanceMetrics& snapshot) {
    requests.CreateArhDataRequest(id, snapshot);
  };
  functions.trace = [&requests](const std::string& id, const apmsend::InstanceMetrics& snapshot) {
    requests.CreateArhTraceRequest(id, snapshot);
  };
  functions.trace_spans = [&requests](const std::string& id, const apmsend::InstanceMetrics& snapshot) {
    requests.CreateArhTraceSpansRequest(id, snapshot);
  };
  functions.agent_config_update = [&requests](const std::string& id, const apmsend::InstanceMetrics& snapshot) {
    requests.CreateArhAgentConfigUpdateRequest(id, snapshot);
  };
  const apmsend::ApplicationStatus& status = *holder.application_status;
  // The four request functions return nothing, while the status check and the health check request
  // hand their results back to the cycle. The metrics are the intake's own, so the cycle works on
  // what the processor has gathered, not on a separate store.
  holder.send = std::make_unique<apmsend::SendCycle>(apmsend::SendCycleDependencies{
      ctx.servicelogger, holder.apm->Metrics(), std::move(functions),
      [&status](const std::string& id) { return status.CheckApplicationStatus(id); },
      [&requests](const std::string& id, int64_t code) { return requests.CreateArhHealthCheckRequest(id, code); },
      utilstd::GetCurrentTimeInUnixMilli, &ctx.channel_panic});
  // Closes the circle between the two: the intake needed an early sender when it was built, and
  // the send cycle needs the intake's metrics. From here a call on the relay reaches the cycle.
  early_send.Attach(holder.send.get());
}

// The order of construction follows the dependencies: the registration first, because its store
// goes to the intake, then the intake, because its metrics go to the send cycle, then the cycle.
// Tasks may start only after this has returned.
void InitialiseRegistration(RegistrationHolder& holder, ServiceContext& ctx) {
  // Positional values, so their order has to match the fields of RegistrationDependencies. The
  // sender is left null, which makes Registration create its own.
  RegistrationDependencies deps{
      ctx.servicelogger,    ctx.configuration,     ctx.environment,
      ctx.shutdownhandler,  ctx.UPDATE_AVAILABLE,  [&ctx] { StopService(ctx); },
      &ctx.channel_panic,   utilstd::JoinPath(ctx.INSTALLATION_ROOT(), "conf")};
  // getenv gives null for an unset variable, and both parsing functions take null as "keep the
  // default". These fields must be set before deps is moved into the Registration.
  deps.retry_schedule =
      RetryScheduleFromEnvironment(std::getenv(kConnectRetryPauseVariable));
  deps.request_limit = RequestLimitFromEnvironment(std::getenv(kCollectorRequestLimitVariable));
  deps.health = &ctx.health;
  holder.registration = std::make_unique<Registration>(std::move(deps));
  // Shared ownership, because the hooks are moved into the intake while this function still needs
  // the relay for InitialiseSendCycle. The copy in the hooks keeps it alive after the return.
  auto early_send = std::make_shared<EarlySendRelay>();
  // The product information is fetched through a function, so a call after a configuration reload
  // sees the new value; the version is fixed here.
  apmprocessor::PipelineHooks hooks = apmprocessor::ServicePipelineHooks(
      ctx.servicelogger,
      {[&ctx] { return ctx.configuration.Current()->PRODUCT_INFO; }, std::string(serviceconfig::kServiceVersion)});
  hooks.early_send = early_send;
  holder.apm = std::make_unique<apmprocessor::APMIntake>(apmprocessor::IntakeDependencies{
      ctx.servicelogger, ctx.APMData_queue, holder.registration->Store(),
      transactiondata::InitialiseRegularExpressions(ctx.servicelogger), ctx.shutdownhandler,
      [&ctx] { return ctx.StopRequested(); }, std::move(hooks),
      {.start_delay =
           apmprocessor::StartDelayFromEnvironment(std::getenv(apmprocessor::kProcessorStartDelayVariable)),
       .health = &ctx.health}});
  InitialiseSendCycle(holder, ctx, *early_send);
  // Gets the same APMData_queue as the segregator and the intake, so assembled transactions join
  // the ordinary ones ahead of the processor.
  holder.async = std::make_unique<asynchandler::AsyncHandler>(
      ctx.servicelogger, ctx.APMData_queue, ctx.shutdownhandler,
      asynchandler::AsyncHandlerOptions{
          .window = ctx.timing.async_window, .panic_queue = &ctx.channel_panic, .health = &ctx.health});
}

// Shares the bind address and the read limit with the data port but has its own port number and
// counters. The exchange behind it belongs to the registration, so this needs the shared state
// initialised.
void StartStatusCommunication(RegistrationHolder& holder, ServiceContext& ctx) {
  const configuration::ExporterConfiguration& record = ctx.configuration.Current()->exporterconfiguration;
  statuschannel::StatusPortOptions options;
  options.bind_address = BindAddress(record);
  options.port = static_cast<std::uint16_t>(record.Agent_status_port);
  options.read_time_limit = ctx.timing.agent_read_limit;
  options.counters = &ctx.health.status_port;
  (void)holder.registration->StartStatusCommunication(options);  // a listen failure is logged and ends the task
}

// The readings come from separate calls, so a queue in use may change between them; they are
// figures for display, not one consistent state.
template <class Queue>
health::QueueReading ReadQueue(std::string name, const Queue& queue) {
  return {std::move(name), queue.Size(), queue.Capacity(), queue.HighWater(), queue.Refused()};
}

// The counters with what is read at the moment: queues, registered
// instances, resident memory.
health::Snapshot HealthSnapshot(ServiceContext& ctx, const instanceconfig::InstanceConfigurationStore& store) {
  health::Snapshot snapshot = health::TakeSnapshot(ctx.health, utilstd::GetCurrentTimeInUnixMilli());
  snapshot.queues = {ReadQueue("apm", ctx.APMData_queue), ReadQueue("custom_metrics", ctx.CMData_queue),
                     ReadQueue("storage", ctx.Data_storage_queue)};
  // The ids are listed first and each status is looked up afterwards, so a status can be newer
  // than the list.
  for (const std::string& id : store.ConfiguredInstanceIds()) {
    snapshot.registered.push_back({id, store.GetInstanceStatusFromInstanceId(id)});
  }
  // Sorting by id keeps the order of the instances the same from one answer to the next, whatever
  // order the store lists them in.
  std::sort(snapshot.registered.begin(), snapshot.registered.end(),
            [](const health::RegisteredInstance& a, const health::RegisteredInstance& b) { return a.id < b.id; });
  snapshot.resident_bytes = platform::ResidentMemoryBytes();
  return snapshot;
}

// The health endpoint on "service.health.port" (read once, at the task's
// start) of the agent ports' address; a port that cannot be opened is
// logged and the task ends, the service going on without it.
void StartHealthEndpoint(RegistrationHolder& holder, ServiceContext& ctx) {
  const configuration::ExporterConfiguration& record = ctx.configuration.Current()->exporterconfiguration;
  const int64_t port = health::HealthPort(record);
  // The range check also protects the cast below: 70000 would otherwise wrap to port 4464.
  if (port <= 0 || port > 65535) return;  // turned off
  const instanceconfig::InstanceConfigurationStore& store = holder.registration->Store();
  // A new snapshot is taken for each matching request, so nothing is cached between calls. Paths
  // are compared whole: "/status/" matches neither page and gives nullopt.
  health::Pages pages = [&ctx, &store](std::string_view path) -> std::optional<health::Page> {
    if (path == kHealthStatusPath) {
      return health::Page{"application/json", health::StatusJson(HealthSnapshot(ctx, store))};
    }
    if (path == kHealthMetricsPath) {
      return health::Page{"text/plain; version=0.0.4; charset=utf-8",
                          health::PrometheusText(HealthSnapshot(ctx, store), kMetricsPrefix)};
    }
    return std::nullopt;
  };
  health::EndpointOptions options;
  options.address = BindAddress(record);
  options.port = static_cast<std::uint16_t>(port);
  health::Endpoint endpoint(std::move(pages), options);
  // An Error converts to true when it holds a failure, so this branch is the failed open.
  if (utilerror::Error err = endpoint.Open()) {
    ctx.servicelogger.LogMessage(utillogger::WARNING, "Health endpoint not started [%v]", err);
    return;
  }
  ctx.servicelogger.LogMessage(utillogger::INFO, "Health endpoint listens on [%s:%d]", options.address,
                               static_cast<int64_t>(endpoint.Port()));
  // Two conditions end the loop: the listener's flag being cleared or a stop being requested on
  // the context. Run blocks here, which keeps the flag, the endpoint and the captured references
  // alive while requests are served.
  std::shared_ptr<utilshutdown::ShutdownListener> flag = ctx.shutdownhandler.GetListener(kHealthEndpointListener);
  endpoint.Run([&flag, &ctx] { return flag->Running() && !ctx.StopRequested(); });
}

}  // namespace

Components ServiceComponents() {
  Components components;
  // Still empty when the slots are returned. Each capturing closure holds a shared copy and looks
  // inside only when it runs, so the holder lives as long as the last of them.
  auto registration = std::make_shared<RegistrationHolder>();
  components.initialise_shared_state = [registration](ServiceContext& ctx) { InitialiseRegistration(*registration, ctx); };
  components.status_communication = [registration](ServiceContext& ctx) {
    StartStatusCommunication(*registration, ctx);
  };
  components.data_communication = StartDataCommunication;
  components.data_segregator = [registration](ServiceContext& ctx) { StartDataSegregator(ctx, *registration->async); };
  components.apm_dataprocessor = [registration](ServiceContext&) {
    registration->apm->Processor().StartAPMDataprocessor();
  };
  components.async_handler = [registration](ServiceContext&) { registration->async->Start(); };
  components.send_apm_data = [registration](ServiceContext& ctx) {
    // The health interval is closed before the send starts, so the collector requests this send
    // makes are counted in the next interval.
    ctx.health.EndInterval(utilstd::GetCurrentTimeInUnixMilli());
    registration->send->SendAPMData();
  };
  components.update_instance_state = [registration](ServiceContext&) {
    registration->apm->UpdateInstanceStateInInstanceMetricsMap();
  };
  components.cm_dataprocessor = StartCMDataprocessor;
  components.health_endpoint = [registration](ServiceContext& ctx) { StartHealthEndpoint(*registration, ctx); };
  // Uses the registration's sender, so these requests obey the same request limit and are counted
  // in the same health counters as the APM requests.
  components.send_custom_metrics = [registration](ServiceContext& ctx) {
    SendCustomMetricsData(registration->registration->Sender(), ctx);
  };
  return components;
}

}  // namespace lifecycle
