/*
 * Probes an instance's application with one blocking TCP connect that sends no data. The
 * configuration store supplies host and port, and ApplicationAddress formats the target for the
 * warning only; resolving uses the bare host name.
 */
#include "cmd/service/apmsend/application_status.h"

#include <asio.hpp>

namespace apmsend {

std::string ApplicationAddress(const std::string& host, int64_t port) {
  const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return shown + ":" + std::to_string(port);
}

bool ApplicationStatus::CheckApplicationStatus(const std::string& instance_id) const {
  const response::InstanceInformation information = configurations_.GetInstanceInformationForInstanceId(instance_id);
  if (information.Port == 0) return true;
  const std::string address = ApplicationAddress(information.Hostname, information.Port);

  asio::io_context io;
  // Shared by both steps: a failed resolve skips the connect, so the warning carries the error of
  // the step that failed.
  asio::error_code error;
  asio::ip::tcp::resolver resolver(io);
  const asio::ip::tcp::resolver::results_type endpoints =
      resolver.resolve(information.Hostname, std::to_string(information.Port), error);
  if (!error) {
    asio::ip::tcp::socket socket(io);
    asio::connect(socket, endpoints, error);  // each resolved address in turn
    if (!error) {
      asio::error_code ignored;
      socket.close(ignored);
      return true;
    }
  }
  log_.LogMessage(utillogger::WARNING, "Unable to communicate with %s [%v]", instance_id,
                  "connect " + address + ": " + error.message());
  return false;
}

}  // namespace apmsend
