#include <cstdlib>

#include "platform/service_support_factory.h"
#include "platform/systemd_service_support.h"

namespace platform {

std::unique_ptr<ServiceSupport> NewServiceSupport(SignalRouter& signals) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return std::make_unique<SystemdServiceSupport>(socket ? socket : "", signals);
}

}  // namespace platform
