/*
 * Streams the metrics of one application key through a JSON writer straight into a string.
 * FormRrhMetricsJson writes the outer object and hands each group to WriteGroup, which finalises
 * the records and appends them kind by kind through one NumericData. Writer errors are not checked
 * on the way but once, at the end.
 */
#include "internal/cm/communication/request/rrh_metrics.h"

#include "pkg/utiljson/json.h"
#include "pkg/utilstd/unicode.h"

namespace request {

namespace {

// Writes the records of one tag group as the list "numeric_data".
class NumericData {
 public:
  explicit NumericData(utiljson::Writer& w) : w_(w) {}

  template <class Record>
  void Append(Record& record) {
    record.Unit = GetBaseUnit(record.Unit_type);
    // Opened by the first record, so that a group whose histograms are all skipped can still end
    // as null, not [].
    if (!open_) {
      w_.BeginList();
      open_ = true;
    }
    w_.Value(record);
  }

  void End() {
    if (open_) {
      w_.EndList();
    } else {
      w_.Null();
    }
  }

 private:
  utiljson::Writer& w_;
  bool open_ = false;
};

void WriteGroup(utiljson::Writer& w, datalakemetrics::CustomMetricsValueStore& group, int64_t time_stamp) {
  w.BeginObject().Key("time_stamp").Int(time_stamp);
  if (!group.Tags.empty()) {
    w.Key("tags");
    w.Value(group.Tags);
  }
  w.Key("numeric_data");
  NumericData data(w);
  for (auto& [name, record] : group.Metrics_rate_list) {
    rate::Finalise(record);
    data.Append(record);
  }
  for (auto& [name, record] : group.Metrics_histogram_list) {
    if (histogram::Finalise(record)) data.Append(record);
  }
  for (auto& [name, record] : group.Metrics_count_list) data.Append(record);
  for (auto& [name, record] : group.Metrics_gauge_list) data.Append(record);
  data.End();
  w.EndObject();
}

}  // namespace

std::string GetBaseUnit(std::string_view unit_type) {
  const std::string folded = utilstd::ToLower(unit_type);
  if (folded == "time") return "ms";
  if (folded == "size") return "bytes";
  return "";
}

utilerror::Result<std::string> FormRrhMetricsJson(datalakemetrics::DatalakeMetrics& metrics, int64_t time_stamp) {
  std::string body;
  utiljson::Writer w(body);
  w.BeginObject().Key("values");
  if (metrics.empty()) {
    w.Null();
  } else {
    w.BeginList();
    for (auto& [key, group] : metrics) WriteGroup(w, group, time_stamp);
    w.EndList();
  }
  w.EndObject();
  // On an error the partial text in body is dropped and the error returned instead.
  if (w.error()) return w.error();
  return body;
}

}  // namespace request
