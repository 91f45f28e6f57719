#include "platform/service_support_factory.h"
#include "platform/windows_service_support.h"

namespace platform {

// Console events reach the program through the signal router; the service
// control manager's requests through the dispatcher.
std::unique_ptr<ServiceSupport> NewServiceSupport(SignalRouter&) { return std::make_unique<WindowsServiceSupport>(); }

}  // namespace platform
