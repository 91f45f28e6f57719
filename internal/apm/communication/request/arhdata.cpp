#include "internal/apm/communication/request/arhdata.h"

#include "pkg/utiljson/writer.h"

namespace request {

utilerror::Result<std::string> FormArhDataJson(int64_t now_ms, const instancemetrics::InstanceMetrics& snapshot) {
  std::string body;
  utiljson::Writer writer(body);
  // The sections follow; until then no entry is written.
  writer.BeginList().Int(snapshot.Last_send_time).Int(now_ms).Null().EndList();
  return body;
}

}  // namespace request
