#include "cmd/service/custommetrics/processor.h"

#include <optional>
#include <utility>
#include <vector>

#include "pkg/utilstd/unicode.h"
#include "pkg/utilunits/units.h"

namespace custommetrics {

namespace {

enum class Kind { kUnknown, kCount, kGauge, kHistogram, kRate };

Kind KindOf(std::string_view metric_type) {
  // Short types fit the string's own buffer: no allocation.
  const std::string type = utilstd::ToLower(metric_type);
  if (type == "count") return Kind::kCount;
  if (type == "gauge") return Kind::kGauge;
  if (type == "histogram") return Kind::kHistogram;
  if (type == "rate") return Kind::kRate;
  return Kind::kUnknown;
}

// What is worked out for a metric before the store is locked.
struct Prepared {
  transactiondata::Metric* metric;
  datalakemetrics::TagKey tag_key;
  Kind kind;
};

// The record named by the metric in `records`, created from `make` when new.
template <class Record, class Make>
Record& Fetch(std::unordered_map<std::string, Record>& records, const transactiondata::Metric& metric, Make make) {
  auto it = records.find(metric.Metric_name);
  if (it == records.end()) it = records.emplace(metric.Metric_name, make(metric)).first;
  return it->second;
}

}  // namespace

bool ValidateMetric(const transactiondata::Metric& metric) {
  return !metric.Metric_name.empty() && !metric.Metric_type.empty() && !metric.Unit_type.empty();
}

void ConvertToBaseUnit(transactiondata::Metric& metric) {
  const std::string unit_type = utilstd::ToLower(metric.Unit_type);
  utilunits::UnitKind kind;
  if (unit_type == "size") {
    kind = utilunits::UnitKind::kSize;
  } else if (unit_type == "time") {
    kind = utilunits::UnitKind::kTime;
  } else if (unit_type == "count") {
    kind = utilunits::UnitKind::kCount;
  } else {
    metric.Raw.clear();
    return;
  }
  (void)utilunits::ConvertValues(kind, metric.Unit, metric.Raw);  // an unknown unit keeps the values
}

void ProcessCountMetrics(std::unordered_map<std::string, count::CustomMetricCount>& records,
                         const transactiondata::Metric& metric) {
  count::ProcessMetric(Fetch(records, metric, count::NewCustomMetricCount), metric);
}

void ProcessGaugeMetrics(std::unordered_map<std::string, gauge::CustomMetricGauge>& records,
                         const transactiondata::Metric& metric) {
  gauge::ProcessMetric(Fetch(records, metric, gauge::NewCustomMetricGauge), metric);
}

void ProcessHistogramMetrics(std::unordered_map<std::string, histogram::CustomMetricHistogram>& records,
                             const transactiondata::Metric& metric) {
  histogram::ProcessMetric(Fetch(records, metric, histogram::NewCustomMetricHistogram), metric);
}

void ProcessRateMetrics(std::unordered_map<std::string, rate::CustomMetricRate>& records,
                        const transactiondata::Metric& metric) {
  rate::ProcessMetric(Fetch(records, metric, rate::NewCustomMetricRate), metric);
}

CMDataProcessor::CMDataProcessor(utillogger::Log& log, datachannel::CMDataQueue& queue, std::mutex& process_mutex,
                                 datalakemetrics::DatalakeMetricsMap& store, utilshutdown::ShutdownHandler& shutdown,
                                 std::chrono::milliseconds wait, health::CustomMetricCounters* counters)
    : log_(log),
      queue_(queue),
      process_mutex_(process_mutex),
      store_(store),
      shutdown_(shutdown),
      wait_(wait),
      counters_(counters) {}

void CMDataProcessor::StartCMDataprocessor() {
  std::shared_ptr<utilshutdown::ShutdownListener> listener = shutdown_.GetListener(kCMDataProcessorListener);
  while (listener->Running() && !stop_requested_.load()) {
    // The record's charge is held until it has been folded in.
    std::optional<utildatatype::Charged<transactiondata::CustomMetricsData>> record =
        queue_.DequeueWaitCharged(wait_);
    if (record) ProcessCustomMetricsData(record->value);
  }
}

void CMDataProcessor::ProcessCustomMetricsData(transactiondata::CustomMetricsData& data) {
  log_.LogMessage(utillogger::INFO, "Processing CustomMetrics Data");
  // Per application key, the metrics to fold in; nothing here reads the store.
  std::vector<std::vector<Prepared>> prepared(data.Values.size());
  uint64_t taken = 0;
  uint64_t refused = 0;
  for (std::size_t i = 0; i < data.Values.size(); ++i) {
    prepared[i].reserve(data.Values[i].Metrics.size());
    for (transactiondata::Metric& metric : data.Values[i].Metrics) {
      if (!ValidateMetric(metric)) {
        ++refused;
        continue;
      }
      ConvertToBaseUnit(metric);
      prepared[i].push_back({&metric, datalakemetrics::TagKeyOf(metric.Tags), KindOf(metric.Metric_type)});
      ++taken;
    }
  }
  if (counters_ != nullptr) {
    health::Add(counters_->taken, taken);
    health::Add(counters_->refused, refused);
  }
  {
    std::lock_guard<std::mutex> lock(process_mutex_);
    for (std::size_t i = 0; i < data.Values.size(); ++i) {
      // Stored also when every metric was skipped.
      datalakemetrics::DatalakeMetrics& groups = store_[data.Values[i].Appkey];
      for (const Prepared& p : prepared[i]) {
        transactiondata::Metric& metric = *p.metric;
        auto [it, created] = groups.try_emplace(p.tag_key);
        datalakemetrics::CustomMetricsValueStore& group = it->second;
        if (created) group.Tags = std::move(metric.Tags);  // the first metric's tags; not read again
        switch (p.kind) {
          case Kind::kCount: ProcessCountMetrics(group.Metrics_count_list, metric); break;
          case Kind::kGauge: ProcessGaugeMetrics(group.Metrics_gauge_list, metric); break;
          case Kind::kHistogram: ProcessHistogramMetrics(group.Metrics_histogram_list, metric); break;
          case Kind::kRate: ProcessRateMetrics(group.Metrics_rate_list, metric); break;
          case Kind::kUnknown: break;  // the group stays, possibly empty
        }
      }
    }
  }
  log_.LogMessage(utillogger::INFO, "Processed CustomMetrics Data");
}

}  // namespace custommetrics
