// The hand-over from the connection jobs to the data segregator.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/utildatatype/queue.h"
#include "pkg/utillogger/logger.h"

namespace datachannel {

// Capacity of Data_storage_queue: raw lines waiting for the segregator.
inline constexpr std::size_t kDataStorageQueueCapacity = 500;

using DataStorageQueue = utildatatype::Queue<std::string>;

// Takes one received line (line feed included). Short lines are ignored,
// "message:" lines go to the service log (without their line feed), every
// other line is queued, its bytes charged to the queue's memory budget; a
// full queue or budget refuses it with a WARNING and the line is dropped.
// Never waits.
void InsertDataIntoStorage(std::string line, DataStorageQueue& queue, utillogger::Log& log);

}  // namespace datachannel
