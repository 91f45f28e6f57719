// Where decoded custom-metrics records go: the custom-metrics queue, drained
// by the custom-metrics processor.
#pragma once

#include <cstddef>

#include "internal/cm/inputdata/transactiondata/custommetricsdata.h"
#include "pkg/utildatatype/queue.h"
#include "pkg/utillogger/logger.h"

namespace datachannel {

// Capacity of CMData_queue.
inline constexpr std::size_t kCMDataQueueCapacity = 1000;

// Records are charged what they hold to the queue's memory budget, like the
// APM queue's.
using CMDataQueue = utildatatype::Queue<transactiondata::CustomMetricsData>;

// Queues one record without waiting, charging `bytes` (what the record holds)
// to the queue's memory budget; a full queue or budget drops it with WARNING
// "Cannot insert custom metrics data into storage [%v]".
void InsertIntoCMDataQueue(transactiondata::CustomMetricsData&& record, std::size_t bytes, CMDataQueue& queue,
                           utillogger::Log& log);

}  // namespace datachannel
