#include "cmd/service/datachannel/cmdispatch.h"

#include <utility>

namespace datachannel {

void InsertIntoCMDataQueue(transactiondata::CustomMetricsData&& record, std::size_t bytes, CMDataQueue& queue,
                           utillogger::Log& log) {
  if (utilerror::Error err = queue.Enqueue(std::move(record), bytes)) {
    log.LogMessage(utillogger::WARNING, "Cannot insert custom metrics data into storage [%v]", err);
  }
}

}  // namespace datachannel
