// Fuzz target: one data line as an agent sends it, through the data port's
// own steps: the framing (InsertDataIntoStorage), the decoding (LineDecoder:
// base64, then the JSON payload into records, within the APM queue's memory
// budget) and the hand-over to the custom-metrics and APM queues. The input
// is taken once as the line itself and once as the payload of a line (its
// base64 form), so mutations reach the JSON as well as the framing.
//
// After each input every queue is drained and every budget must be back to
// nothing held.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/service/datachannel/apmdispatch.h"
#include "cmd/service/datachannel/cmdispatch.h"
#include "cmd/service/datachannel/linedecoder.h"
#include "cmd/service/datachannel/storage.h"
#include "pkg/utilstd/base64.h"

namespace {

// Small enough that large payloads meet the limit.
constexpr std::size_t kAPMBudgetBytes = 32 * 1024;
constexpr std::size_t kOtherBudgetBytes = 1 << 20;

struct Channel {
  // Never started: lines are formatted into the notes but never written.
  utillogger::Log log{"fuzz.log", "/nonexistent", utillogger::DEV};
  utildatatype::MemoryBudget storage_budget{kOtherBudgetBytes};
  utildatatype::MemoryBudget apm_budget{kAPMBudgetBytes};
  utildatatype::MemoryBudget cm_budget{kOtherBudgetBytes};
  datachannel::DataStorageQueue storage{datachannel::kDataStorageQueueCapacity, storage_budget};
  datachannel::APMDataQueue apm{datachannel::kAPMDataQueueCapacity, apm_budget};
  datachannel::CMDataQueue cm{datachannel::kCMDataQueueCapacity, cm_budget};
  datachannel::LineDecoder decoder{log, &apm_budget, true};
};

Channel& TheChannel() {
  static Channel channel;
  return channel;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "dataline_fuzz: %s\n", what);
  std::abort();
}

// The segregator's steps for one line, on this thread.
void Receive(Channel& c, std::string line) {
  datachannel::InsertDataIntoStorage(std::move(line), c.storage, c.log);
  std::optional<utildatatype::Charged<std::string>> queued = c.storage.DequeueCharged();
  if (!queued) return;
  datachannel::DecodedLine decoded;
  decoded.line_charge = std::move(queued->charge);
  c.decoder.Decode(queued->value, decoded);
  transactiondata::DataPayload* payload = decoded.Payload();
  if (payload == nullptr) return;
  decoded.records_charge.Reset();
  if (payload->Custom_metrics_data.Data) {
    datachannel::InsertIntoCMDataQueue(std::move(payload->Custom_metrics_data), decoded.custom_metrics_bytes, c.cm,
                                       c.log);
  }
  if (payload->APM_data.Data && payload->APM_data.Transaction_info.Async <= 0) {
    datachannel::InsertIntoAPMDataQueue(std::move(payload->APM_data), decoded.apm_bytes, c.apm, c.log);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Channel& c = TheChannel();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Receive(c, std::string(input));
  Receive(c, utilstd::EncodeBase64(input) + "\n");

  Check(c.storage.Size() == 0, "a line stayed in the storage queue");
  while (c.apm.Dequeue()) {
  }
  while (c.cm.Dequeue()) {
  }
  Check(c.storage_budget.Used() == 0, "storage budget still charged");
  Check(c.apm_budget.Used() == 0, "APM budget still charged");
  Check(c.cm_budget.Used() == 0, "custom-metrics budget still charged");
  return 0;
}
