#include "cmd/service/lifecycle/components.h"

#include "cmd/service/datachannel/dataport.h"
#include "cmd/service/datachannel/segregator.h"
#include "cmd/service/lifecycle/startup.h"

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

}  // namespace

Components ServiceComponents() {
  Components components;
  components.data_communication = StartDataCommunication;
  components.data_segregator = StartDataSegregator;
  return components;
}

}  // namespace lifecycle
