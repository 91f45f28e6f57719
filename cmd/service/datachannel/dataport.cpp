#include "cmd/service/datachannel/dataport.h"

#include <utility>

namespace datachannel {

DataCommunication::DataCommunication(utillogger::Log& log, DataStorageQueue& storage,
                                     utilshutdown::ShutdownHandler& shutdown, const DataPortOptions& options)
    : log_(log),
      storage_(storage),
      listener_(log, shutdown, *this, options,
                {kDataCommunicationListener, kDataCommunicationManager,
                 "Service data communication started listening",
                 "TCP listen failed in service data communication [%v]",
                 "TCP accept failed in service data communication [%v]",
                 "service data communication failed [%v]",
                 "Reading failed in service data communication [%v]"}) {}

DataCommunication::~DataCommunication() { listener_.Stop(); }

// The agent is released before the line is queued.
void DataCommunication::LineReceived(agentport::Connection& connection, std::string line) {
  connection.Close();
  InsertDataIntoStorage(std::move(line), storage_, log_);
}

void DataCommunication::Refused(agentport::Connection& connection) { connection.Close(); }

bool DataCommunication::HasRoomFor(std::size_t lines, const std::function<void()>& wake) {
  return storage_.WhenRoom(lines, wake);
}

}  // namespace datachannel
