// Fuzz target: the custom-metrics member of a data payload ("datalake") as an
// agent sends it, through the service's steps: decoded with the decoder's
// memory estimate (which HeldBytes must not pass), folded into the store by the
// processor (units converted to base units, tags grouped, records by kind),
// then the interval's send, which forms one JSON body per application key
// and posts it to a sender that answers without a network.
//
// The store is swapped out by the send, so it is empty again after each input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "cmd/service/custommetrics/processor.h"
#include "cmd/service/custommetrics/sender.h"

namespace {

class AnsweringSender : public utilhttp::Sender {
 public:
  utilhttp::Response Send(const utilhttp::Request&) override {
    utilhttp::Response response;
    response.Code = 200;
    return response;
  }
};

struct Pipeline {
  // Never started: nothing is written.
  utillogger::Log log{"fuzz.log", "/nonexistent", utillogger::DEV};
  datachannel::CMDataQueue queue{datachannel::kCMDataQueueCapacity};
  std::mutex process_mutex;
  datalakemetrics::DatalakeMetricsMap store;
  utilshutdown::ShutdownHandler shutdown;
  custommetrics::CMDataProcessor processor{log, queue, process_mutex, store, shutdown};
  AnsweringSender sender;
  configuration::ExporterConfiguration config;
  custommetrics::SendDependencies deps{log, sender, [] { return int64_t{1700000000000}; }};

  Pipeline() { config.License_key = "abcdef1234567890"; }
};

Pipeline& ThePipeline() {
  static Pipeline pipeline;
  return pipeline;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Pipeline& p = ThePipeline();
  transactiondata::CustomMetricsData record;
  std::size_t used = 0;
  utiljson::DecodeOptions options;
  options.memory_used = &used;
  if (utiljson::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), record, options)) return 0;
  // The data port charges the APM record what the decoder counted less what
  // HeldBytes counts for this member; counting more here would leave the APM
  // record under-charged.
  if (transactiondata::HeldBytes(record) > used) {
    std::fprintf(stderr, "custommetrics_fuzz: HeldBytes %zu, decoder's estimate %zu\n", transactiondata::HeldBytes(record),
                 used);
    std::abort();
  }
  if (!record.Data) return 0;
  p.processor.ProcessCustomMetricsData(record);
  custommetrics::SendCustomMetricsData(p.process_mutex, p.store, p.config, p.deps);
  if (!p.store.empty()) {
    std::fprintf(stderr, "custommetrics_fuzz: the send left the store filled\n");
    std::abort();
  }
  return 0;
}
