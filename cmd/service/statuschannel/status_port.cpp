#include "cmd/service/statuschannel/status_port.h"

#include <utility>

namespace statuschannel {

StatusCommunication::StatusCommunication(utillogger::Log& log, StatusExchange& exchange,
                                         utilshutdown::ShutdownHandler& shutdown, const StatusPortOptions& options)
    : exchange_(exchange),
      listener_(log, shutdown, *this, options,
                {kStatusCommunicationListener, kStatusCommunicationManager,
                 "Service status communication started listening",
                 "TCP listen failed in service status communication [%v]",
                 "TCP accept failed in service status communication [%v]",
                 "service status communication failed [%v]",
                 "Reading failed in service status communication [%v]"}) {}

StatusCommunication::~StatusCommunication() { listener_.Stop(); }

// Writes the reply (none for a line that is not a query), closes, and then
// starts the connect the exchange asked for. A query that needs no connect
// (the common case: a registered instance) carries nothing past the answer.
void StatusCommunication::LineReceived(agentport::Connection& connection, std::string line) {
  line.pop_back();  // the line feed
  StatusOutcome outcome = exchange_.Handle(line);
  std::string reply = outcome.reply ? std::move(*outcome.reply) : std::string();
  if (!outcome.connect) {
    connection.Answer(std::move(reply));
    return;
  }
  connection.Answer(std::move(reply),
                    [this, outcome = std::move(outcome)]() mutable { exchange_.StartConnect(outcome); });
}

// Answers with the default reply and closes.
void StatusCommunication::Refused(agentport::Connection& connection) {
  connection.Answer(exchange_.RefusalReply().value_or(std::string()));
}

}  // namespace statuschannel
