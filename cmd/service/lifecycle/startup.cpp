/*
 * Takes the service from the start delay to the end of its run on the calling thread. Run puts the
 * log's start and stop around StartUp, which leaves by a plain return when a step fails, so the
 * log stop and the end mark still follow. One ServiceContext goes through the steps: the
 * configuration read fills its store, and the checks after it work from the stored snapshot.
 * StartUp returns nothing, so the log is where a failed step shows.
 */
#include "cmd/service/lifecycle/startup.h"


#include <asio.hpp>
#include <filesystem>
#include <fstream>

#include "cmd/service/lifecycle/service.h"
#include "cmd/service/lifecycle/update.h"
#include "internal/exporter/environmentdetails/print_environment_details.h"
#include "platform/process.h"
#include "pkg/utilstd/paths.h"

namespace lifecycle {

namespace fs = std::filesystem;

utilerror::Error WritePIDFile(const std::string& dir, int pid) {
  const std::string path = utilstd::JoinPath(dir, kPIDFileName);
  std::ofstream out(utilstd::ToPath(path), std::ios::binary | std::ios::trunc);
  if (!out) return utilerror::Error("open " + path + " failed");
  out << pid;
  // Closing here flushes the buffered digits, so a failed write shows in the check below; the
  // destructor would hide it.
  out.close();
  if (!out) return utilerror::Error("write " + path + " failed");
  // Readable by everybody, writable by the service's account only.
  fs::permissions(utilstd::ToPath(path),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  return {};
}

std::string BindAddress(const configuration::ExporterConfiguration& record) {
  return record.Agent_bind_address.empty() ? std::string(kDefaultBindAddress) : record.Agent_bind_address;
}

// Tries a real listen and closes it again, so the answer holds for that moment and the port is
// free for the service's own listeners. The port comes in as 64 bits so that 70000 is refused
// here; cast to 16 bits first, it would pass as 4464.
bool CheckPortAvailableForCommunication(utillogger::Log& log, const std::string& host, int64_t port) {
  const std::string where = host + ":" + std::to_string(port);
  auto fail = [&](const std::string& reason) {
    log.LogMessage(utillogger::WARNING, "TCP listen failed for service communication [%v]",
                   utilerror::Error("listen tcp " + where + ": " + reason));
    return false;
  };
  if (port < 0 || port > 65535) return fail("invalid port");
  asio::error_code ec;
  // Only numeric addresses parse; a host name is not looked up and ends as "invalid address".
  asio::ip::address address = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return fail("invalid address: " + ec.message());
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  // On POSIX systems this lets the bind succeed while old connections of an earlier run are still
  // in TIME_WAIT, so a quick restart is not refused.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // A separate code for the close keeps the first error of the chain above in ec for the message.
  asio::error_code ignored;
  acceptor.close(ignored);
  if (ec) return fail(ec.message());
  return true;
}

namespace {

void InitialiseEnvironmentDetails(ServiceContext& ctx, const EnvironmentSource& source) {
  // Declared outside the if so that a sender made here outlives the lookup that borrows it.
  std::unique_ptr<utilhttp::Sender> own;
  utilhttp::Sender* sender = source.sender;
  if (sender == nullptr) {
    own = std::make_unique<utilhttp::SystemSender>();
    sender = own.get();
  }
  ctx.environment = environmentdetails::InitEnvironmentDetails(*sender, source.probes, ctx.CURRENT_DIRECTORY());
  environmentdetails::PrintEnvironmentDetails(ctx.environment, ctx.servicelogger);
}

// Steps 6 to 10; false when the start ends early.
void StartUp(ServiceContext& ctx, const Components& components, const EnvironmentSource& environment_source) {
  utillogger::Log& log = ctx.servicelogger;
  const std::string file_name(configuration::kConfigurationFileName);

  if (utilerror::Error err = serviceconfig::ReadConfigurationFile(ctx.configuration, log)) {
    log.LogMessage(utillogger::WARNING, "Error reading %s [%v]", file_name, err);
    return;
  }
  // Taken after the read, which has published a new snapshot. Holding the pointer keeps `record`
  // valid even if a reload replaces the snapshot meanwhile.
  std::shared_ptr<const serviceconfig::ServiceConfig> config = ctx.configuration.Current();
  if (serviceconfig::VerifyLicenseKey(*config, log)) return;

  const configuration::ExporterConfiguration& record = config->exporterconfiguration;
  const std::string host = BindAddress(record);
  // A failing status port skips the data port check, so one WARNING is logged per start.
  if (!CheckPortAvailableForCommunication(log, host, record.Agent_status_port) ||
      !CheckPortAvailableForCommunication(log, host, record.Agent_data_port)) {
    log.LogMessage(utillogger::INFO, "Please change the communication ports in the %s and restart the service",
                   file_name);
    return;
  }

  InitialiseEnvironmentDetails(ctx, environment_source);
  if (components.initialise_shared_state) components.initialise_shared_state(ctx);

  if (ctx.StopRequested()) return;
  // Must come before UpdateService, which puts a new updater copy at the very path cleared here.
  RemoveUpdateRelatedFiles(ctx);
  StartService(ctx, components);
  if (ctx.UPDATE_AVAILABLE.load()) UpdateService(ctx);
}

}  // namespace

void Run(ServiceContext& ctx, const Components& components, const EnvironmentSource& environment_source) {
  if (!ctx.SleepUnlessStopped(ctx.timing.start_delay)) return;
  (void)WritePIDFile(ctx.CURRENT_DIRECTORY(), platform::ProcessId());
  (void)ctx.servicelogger.Start();
  StartUp(ctx, components, environment_source);
  ctx.servicelogger.Stop();
  ctx.MarkRunEnded();
}

}  // namespace lifecycle
