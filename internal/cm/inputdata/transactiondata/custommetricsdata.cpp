#include "internal/cm/inputdata/transactiondata/custommetricsdata.h"

namespace transactiondata {

namespace {

using utiljson::Decoder;

std::size_t StringBytes(const std::string& s) { return Decoder::HeapBytes(s); }

// List storage as the decoder counts it.
template <class L>
std::size_t ListBytes(const L& list) {
  return Decoder::ChargedLength(list.size()) * sizeof(typename L::value_type);
}

// A map entry as the decoder counts it: the node, a key that does not fit
// inside its string, and what the value holds.
std::size_t TagBytes(const utiljson::Map<std::string, std::string>& tags) {
  std::size_t bytes = 0;
  for (const auto& [key, value] : tags) {
    bytes += Decoder::kNodeOverhead + sizeof(std::pair<const std::string, std::string>) +
             (key.size() > Decoder::kInlineStringCapacity ? key.size() + 1 : 0) + StringBytes(value);
  }
  return bytes;
}

std::size_t MetricBytes(const Metric& m) {
  return StringBytes(m.Metric_name) + StringBytes(m.Metric_type) + StringBytes(m.Unit) + StringBytes(m.Unit_type) +
         ListBytes(m.Raw) + TagBytes(m.Tags);
}

}  // namespace

std::size_t HeldBytes(const CustomMetricsData& data) {
  std::size_t bytes = ListBytes(data.Values);
  for (const Values& group : data.Values) {
    bytes += StringBytes(group.Appkey) + ListBytes(group.Metrics);
    for (const Metric& m : group.Metrics) bytes += MetricBytes(m);
  }
  return bytes;
}

}  // namespace transactiondata
