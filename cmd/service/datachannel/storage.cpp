#include "cmd/service/datachannel/storage.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include "cmd/service/datachannel/lineframe.h"

namespace datachannel {

void InsertDataIntoStorage(std::string line, DataStorageQueue& queue, utillogger::Log& log) {
  switch (ClassifyLine(line)) {
    case LineKind::kIgnored:
      return;
    case LineKind::kMessage:
      log.LogMessage(utillogger::INFO, "%s", std::string_view(line).substr(0, line.size() - 1));
      return;
    case LineKind::kData:
      break;
  }
  const std::size_t bytes = line.capacity();  // what the queued line holds
  if (utilerror::Error err = queue.Enqueue(std::move(line), bytes)) {
    log.LogMessage(utillogger::WARNING, "Cannot insert data into storage [%v]", err);
  }
}

}  // namespace datachannel
