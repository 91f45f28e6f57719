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

// Records are charged what they hold to the queue's memory budget; a
// consumer that goes on holding a record while it works on it takes it with
// DequeueCharged, so that its bytes stay held until it is done.
using APMDataQueue = utildatatype::Queue<transactiondata::APMData>;

// Receives one part of an asynchronous transaction (async > 0) with the
// length of the decoded payload text it came from (what the assembly counts
// against its memory limit).
using AsyncAPMHandler = std::function<void(transactiondata::APMData part, std::size_t payload_bytes)>;

// WARNING of a record the queue refuses ("%v": the refusal).
inline constexpr const char* kRefusedAPMData = "Cannot insert APM data into storage [%v]";

// The refusal of a record that does not fit the queue's memory budget.
void RefuseAPMData(const utilerror::Error& err, utillogger::Log& log);

// Queues one record without waiting, charging `bytes` (what the record holds)
// to the queue's memory budget; a full queue or budget drops it with a
// WARNING.
void InsertIntoAPMDataQueue(transactiondata::APMData&& record, std::size_t bytes, APMDataQueue& queue,
                            utillogger::Log& log);

}  // namespace datachannel
