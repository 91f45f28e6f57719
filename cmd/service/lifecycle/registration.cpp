/*
 * Builds the objects that register application instances and connects them. The status port's
 * exchange passes a connect request to LaunchConnect, which gives it to the connector; the
 * connector works with the shared sender, store, wait list and answer handler. The helpers choose
 * that sender and turn environment texts into a retry schedule and a request limit.
 */
#include "cmd/service/lifecycle/registration.h"

#include <cstdlib>
#include <utility>

#include "cmd/service/health/counting_sender.h"
#include "pkg/utilstd/time.h"

namespace lifecycle {

namespace {

// the system sender with every exchange limited to `limit` at most.
class LimitedSender : public utilhttp::Sender {
 public:
  explicit LimitedSender(std::chrono::milliseconds limit) : curl_(limit), limit_(limit) {}

  utilhttp::Response Send(const utilhttp::Request& request) override {
    // Time_out is in seconds, the limit in milliseconds. With a limit of 1500 ms a request of 1
    // second goes out as it is, while one of 2 seconds, or with none set, gets the 1500 ms.
    if (request.Time_out > 0 && std::chrono::seconds(request.Time_out) <= limit_) return curl_.Send(request);
    utilhttp::Request shortened = request;
    shortened.Time_out = 0;  // the sender's default, which is the limit
    return curl_.Send(shortened);
  }

 private:
  utilhttp::SystemSender curl_;
  std::chrono::milliseconds limit_;
};

// A given sender wins, and the limit is then not applied to it.
std::shared_ptr<utilhttp::Sender> OrCurl(std::shared_ptr<utilhttp::Sender> sender,
                                         std::optional<std::chrono::milliseconds> limit) {
  if (sender) return sender;
  if (limit) return std::make_shared<LimitedSender>(*limit);
  return std::make_shared<utilhttp::SystemSender>();
}

// The sender, counting every request in `counters` when there are any.
std::shared_ptr<utilhttp::Sender> Counted(std::shared_ptr<utilhttp::Sender> sender, health::Counters* counters) {
  if (counters == nullptr) return sender;
  return std::make_shared<health::CountingSender>(std::move(sender), *counters, utilstd::GetCurrentTimeInUnixMilli);
}

// A positive whole number of milliseconds, or nothing.
std::optional<std::chrono::milliseconds> PositiveMilliseconds(const char* text) {
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  // Refuses text without digits, trailing characters, zero and negatives: "250" gives 250 ms,
  // while "250ms" and "0" count as not set.
  if (end == text || *end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::vector<serviceconnect::RetryPhase> RetryScheduleFromEnvironment(const char* variable_value) {
  if (const std::optional<std::chrono::milliseconds> pause = PositiveMilliseconds(variable_value)) {
    return serviceconnect::RetryScheduleWithPauses(*pause, *pause, *pause, *pause);
  }
  return serviceconnect::DefaultRetrySchedule();
}

std::optional<std::chrono::milliseconds> RequestLimitFromEnvironment(const char* variable_value) {
  return PositiveMilliseconds(variable_value);
}

// Members are initialised in the order the class declares them, so the connector and the exchange
// must stay declared after what they refer to. The parameter is moved from first, which is why
// everything else reads deps_.
Registration::Registration(RegistrationDependencies deps)
    : deps_(std::move(deps)),
      sender_(Counted(OrCurl(deps_.sender, deps_.request_limit), deps_.health)),
      store_(deps_.configuration_directory, deps_.log),
      responses_(store_, deps_.log, deps_.update_available, deps_.stop_service),
      connect_scheduler_({.workers = kConnectWorkers}),
      connector_(deps_.log, deps_.configuration, deps_.environment, *sender_, responses_, store_, wait_list_,
                 connect_scheduler_, deps_.shutdown.GetListener(kConnectListener), deps_.retry_schedule,
                 deps_.panic_queue),
      exchange_(deps_.log, deps_.configuration, store_, wait_list_,
                [this](serviceconnect::ConnectRequest request, response::InstanceInformation information) {
                  // Captures this, which stays valid because a Registration can be neither copied
                  // nor moved.
                  LaunchConnect(std::move(request), std::move(information));
                }) {}

void Registration::LaunchConnect(serviceconnect::ConnectRequest request, response::InstanceInformation information) {
  connector_.StartConnectAttempts(std::move(request), std::move(information));
}

utilerror::Error Registration::StartStatusCommunication(const statuschannel::StatusPortOptions& options) {
  // The port lives just for this call; the exchange stays with the registration.
  statuschannel::StatusCommunication port(deps_.log, exchange_, deps_.shutdown, options);
  return port.Start();
}

}  // namespace lifecycle
