// Where decoded APM records go: complete transactions to the APM queue,
// parts of asynchronous transactions to the asynchronous assembly.
#pragma once

#include <cstddef>
#include <functional>

#include "internal/apm/inputdata/transactiondata/apmdata.h"
#include "pkg/utildatatype/queue.h"
#include "pkg/utillogger/logger.h"

namespace datachannel {

// Capacity of APMData_queue.
inline constexpr std::size_t kAPMDataQueueCapacity = 1000;

using APMDataQueue = utildatatype::Queue<transactiondata::APMData>;

// Receives one part of an asynchronous transaction (async > 0).
using AsyncAPMHandler = std::function<void(transactiondata::APMData)>;

// Queues one record without waiting; a full queue drops it with a WARNING.
void InsertIntoAPMDataQueue(transactiondata::APMData record, APMDataQueue& queue, utillogger::Log& log);

}  // namespace datachannel
