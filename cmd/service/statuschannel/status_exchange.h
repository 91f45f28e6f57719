// StatusExchange: the decision behind one status query, apart from the
// socket. Handle() reads the agent's line and returns the reply to write and
// whether a connect is to follow; StartConnect() then starts it, after the
// reply has been written.
//
// Answers, in order: an invalid query (no application name, type or host
// name) gets 910 and no connect; a registered identifier gets its id, code
// and settings from memory, and a connect only when the agent reports
// another "agent.version.info"; an identifier with a file gets the file's
// code (and no connect while that code is 900); anything else gets 910 and
// a connect. A line that is not a status query gets no reply.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/service/config/config.h"
#include "cmd/service/connect/connect_request.h"
#include "cmd/service/connect/wait_list.h"
#include "cmd/service/instanceconfig/store.h"
#include "pkg/utillogger/logger.h"

namespace statuschannel {

struct StatusOutcome {
  std::optional<std::string> reply;  // nothing: close without a reply
  bool connect = false;
  serviceconnect::ConnectRequest request;
  response::InstanceInformation information;
};

// Starts a task running the connect attempts for an identifier that is
// already in the wait list; the task removes it at its end.
using ConnectLauncher =
    std::function<void(serviceconnect::ConnectRequest request, response::InstanceInformation information)>;

class StatusExchange {
 public:
  StatusExchange(utillogger::Log& log, serviceconfig::ConfigStore& configuration,
                 instanceconfig::InstanceConfigurationStore& store, serviceconnect::ConnectWaitList& wait_list,
                 ConnectLauncher launcher);

  // `line` without its line feed.
  StatusOutcome Handle(std::string_view line);

  // The reply for a refused connection: default reply with 910.
  std::optional<std::string> RefusalReply();

  // Enters the wait list and launches the connect task, or logs "Waiting for
  // connect response from server" when the identifier is already waiting
  // (a WARNING and no connect when the wait list is full).
  void StartConnect(StatusOutcome& outcome);

 private:
  std::optional<std::string> Reply(utilerror::Result<std::string> formed,
                                   const std::function<utilerror::Result<std::string>(std::string_view)>& masked);
  std::optional<std::string> DefaultReply(int64_t code, const std::string& license_key);

  utillogger::Log& log_;
  serviceconfig::ConfigStore& configuration_;
  instanceconfig::InstanceConfigurationStore& store_;
  serviceconnect::ConnectWaitList& wait_list_;
  ConnectLauncher launcher_;
};

}  // namespace statuschannel
