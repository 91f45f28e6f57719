/*
 * Turns one status query into a reply and, where needed, a connect request. Handle() parses the
 * line, looks in memory and then in the local file, and fills a StatusOutcome without starting
 * anything. The caller writes the reply and passes the same outcome to StartConnect(), which uses
 * the wait list to keep a second attempt for the same identifier from starting. Replies pass
 * through Reply(), which logs them with the license key masked.
 */
#include "cmd/service/statuschannel/status_exchange.h"

#include <exception>
#include <utility>

#include "cmd/service/collector/execute.h"
#include "cmd/service/statuschannel/status_records.h"

namespace statuschannel {

StatusExchange::StatusExchange(utillogger::Log& log, serviceconfig::ConfigStore& configuration,
                               instanceconfig::InstanceConfigurationStore& store,
                               serviceconnect::ConnectWaitList& wait_list, ConnectLauncher launcher)
    : log_(log), configuration_(configuration), store_(store), wait_list_(wait_list), launcher_(std::move(launcher)) {}

// Returns the formed reply, or nothing when forming it failed, in which case Handle() asks for no
// connect either. `masked` builds the same reply again for a given key; it is called before
// Reply() returns, so callers may capture locals by reference.
std::optional<std::string> StatusExchange::Reply(
    utilerror::Result<std::string> formed,
    const std::function<utilerror::Result<std::string>(std::string_view)>& masked) {
  if (!formed.ok()) {
    log_.LogMessage(utillogger::WARNING, "Forming response failed in service status communication [%v]",
                    formed.error());
    return std::nullopt;
  }
  // The second copy is built only at this log level, which saves the work otherwise. A failure to
  // build it is ignored, since the real reply is already there.
  if (log_.Level() >= utillogger::DEV) {
    // The logged copy carries the masked key; the agent gets the real one.
    std::shared_ptr<const serviceconfig::ServiceConfig> config = configuration_.Current();
    utilerror::Result<std::string> shown = masked(collector::MaskLicenseKey(config->exporterconfiguration.License_key));
    if (shown.ok()) log_.LogMessage(utillogger::DEV, "Service Returned: %s", *shown);
  }
  return std::move(*formed);
}

std::optional<std::string> StatusExchange::DefaultReply(int64_t code, const std::string& license_key) {
  return Reply(GetDefaultStatusResponse(code, license_key),
               [code](std::string_view key) { return GetDefaultStatusResponse(code, key); });
}

std::optional<std::string> StatusExchange::RefusalReply() {
  std::shared_ptr<const serviceconfig::ServiceConfig> config = configuration_.Current();
  return DefaultReply(response::kInstanceUnknown, config->exporterconfiguration.License_key);
}

StatusOutcome StatusExchange::Handle(std::string_view line) {
  StatusOutcome outcome;
  log_.LogMessage(utillogger::INFO, "Requesting status of %s", line);
  StatusPayload payload;
  if (utilerror::Error err = utiljson::Unmarshal(line, payload)) {
    log_.LogMessage(utillogger::WARNING, "Parsing failed in service status communication [%v]", err);
    return outcome;
  }
  // Holding the shared pointer keeps this configuration alive to the end of the call, even if the
  // current one is replaced meanwhile; license_key refers into it.
  std::shared_ptr<const serviceconfig::ServiceConfig> config = configuration_.Current();
  const std::string& license_key = config->exporterconfiguration.License_key;
  const serviceconnect::AgentInfo& agent = payload.Connect.Agent_info;
  std::string identifier = FormInstanceIdentifier(agent);

  if (!IsValidStatusRequest(payload)) {
    log_.LogMessage(utillogger::WARNING, "Invalid status request from application");
    outcome.reply = DefaultReply(response::kInstanceUnknown, license_key);
    return outcome;
  }

  log_.LogMessage(utillogger::INFO, "Checking if instance configuration available in memory");
  instanceconfig::InstanceLookup known =
      store_.GetInstanceInfoFromInstanceIdentifier(identifier, payload.Misc.Transaction_name);
  // Memory goes before the file, so a registered instance is answered with its own id and settings
  // instead of the default reply.
  if (known.found) {
    const response::ConfigInfo& settings = *known.config_info;
    outcome.reply = Reply(FormStatusResponse(known.instance_id, known.response_code, settings, license_key),
                          [&](std::string_view key) {
                            return FormStatusResponse(known.instance_id, known.response_code, settings, key);
                          });
    // Inequality is the whole test, with no notion of newer or older: stored "1.0" against
    // reported "2.0" connects, and so would the reverse.
    outcome.connect = outcome.reply.has_value() && agent.Agent_version_info != known.information.Agent_version_info;
  } else if (store_.IsInstanceConfigurationAvailableForInstanceIdentifierInLocalfile(identifier)) {
    const int64_t code = store_.GetInstanceStatusForInstanceIdentifierInLocalfile(identifier);
    outcome.reply = DefaultReply(code, license_key);
    // A deleted instance must not connect again until its file is removed, so connect stays false
    // here. If the reply could not be formed, the else branch also leaves it false.
    if (outcome.reply && code == response::kInstanceDeleted) {
      log_.LogMessage(utillogger::INFO,
                      "Instance is in deleted state, kindly delete %s in conf folder to activate instance",
                      identifier);
    } else {
      outcome.connect = outcome.reply.has_value();
    }
  } else {
    outcome.reply = DefaultReply(response::kInstanceUnknown, license_key);
    outcome.connect = outcome.reply.has_value();
  }
  if (outcome.connect) {
    // `agent` refers into payload.Connect, so the information has to be formed before the next
    // line moves that object away.
    outcome.information = FormInstanceInformation(agent, std::move(identifier));
    outcome.request = std::move(payload.Connect);
  }
  return outcome;
}

// Expects an outcome from Handle() and does nothing if it asks for no connect. A launch moves the
// request and information out of the outcome, so connect is cleared at the end and a later call
// with it returns at once.
void StatusExchange::StartConnect(StatusOutcome& outcome) {
  if (!outcome.connect) return;
  // A copy, because the launch moves outcome.information away and the identifier is still needed
  // to undo the admission on failure.
  const std::string identifier = outcome.information.Instance_identifier;
  const serviceconnect::Admission admission = wait_list_.Admit(identifier);
  if (admission == serviceconnect::Admission::kAlreadyWaiting) {
    log_.LogMessage(utillogger::INFO, "Waiting for connect response from server");
    return;
  }
  if (admission == serviceconnect::Admission::kListFull) {
    log_.LogMessage(utillogger::WARNING, serviceconnect::kWaitListFullLine, wait_list_.Capacity(), identifier);
    return;
  }
  log_.LogMessage(utillogger::INFO, "Sending connect request to server");
  try {
    launcher_(std::move(outcome.request), std::move(outcome.information));
  } catch (const std::exception& e) {
    // No task took over the entry, so it is removed here; left in place, it would make later
    // queries for this identifier wait for a connect that never started.
    wait_list_.Remove(identifier);
    log_.LogMessage(utillogger::WARNING, "service status communication failed [%v]", std::string(e.what()));
  }
  outcome.connect = false;
}

}  // namespace statuschannel
