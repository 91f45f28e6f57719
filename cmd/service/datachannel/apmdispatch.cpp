#include "cmd/service/datachannel/apmdispatch.h"

#include <utility>

namespace datachannel {

void InsertIntoAPMDataQueue(transactiondata::APMData record, APMDataQueue& queue, utillogger::Log& log) {
  if (utilerror::Error err = queue.Enqueue(std::move(record))) {
    log.LogMessage(utillogger::WARNING, "Cannot insert APM data into storage [%v]", err);
  }
}

}  // namespace datachannel
