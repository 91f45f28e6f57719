#include "cmd/service/datachannel/apmdispatch.h"

#include <utility>

namespace datachannel {

void RefuseAPMData(const utilerror::Error& err, utillogger::Log& log) {
  log.LogMessage(utillogger::WARNING, kRefusedAPMData, err);
}

void InsertIntoAPMDataQueue(transactiondata::APMData&& record, std::size_t bytes, APMDataQueue& queue,
                            utillogger::Log& log) {
  if (utilerror::Error err = queue.Enqueue(std::move(record), bytes)) RefuseAPMData(err, log);
}

}  // namespace datachannel
