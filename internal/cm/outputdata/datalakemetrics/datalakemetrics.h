// The custom-metrics store: per application key, per tag set, per metric
// kind and name, the records of one interval.
//
//   DatalakeMetricsMap store;                    // application key -> DatalakeMetrics
//   DatalakeMetrics& groups = store[app_key];    // tag key -> CustomMetricsValueStore
//   CustomMetricsValueStore& group = groups[TagKeyOf(metric.Tags)];
//
// The tag key is the SHA-256 digest of the tag map's JSON text (keys in
// ascending order): equal tag maps share a group whatever their key order; an
// absent map (hashing "null") and an empty one ("{}") are two groups. The key
// is never sent, so the 32 bytes themselves serve as the key.
//
// Every level is a hash map: nothing may depend on the order of application
// keys, groups or names. The store is not synchronised; its owner guards it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <unordered_map>

#include "internal/cm/metrics/count/count.h"
#include "internal/cm/metrics/gauge/gauge.h"
#include "internal/cm/metrics/histogram/histogram.h"
#include "internal/cm/metrics/rate/rate.h"
#include "pkg/utiljson/json.h"
#include "pkg/utilstd/hash.h"

namespace datalakemetrics {

using TagMap = utiljson::Map<std::string, std::string>;

// One tag group: the records by kind and name, and the tag map of the metric
// that created the group.
struct CustomMetricsValueStore {
  std::unordered_map<std::string, rate::CustomMetricRate> Metrics_rate_list;
  std::unordered_map<std::string, count::CustomMetricCount> Metrics_count_list;
  std::unordered_map<std::string, gauge::CustomMetricGauge> Metrics_gauge_list;
  std::unordered_map<std::string, histogram::CustomMetricHistogram> Metrics_histogram_list;
  TagMap Tags;
};

using TagKey = utilstd::HashCode;

struct TagKeyHash {
  // The digest is uniformly spread already: its first bytes serve.
  std::size_t operator()(const TagKey& key) const {
    std::size_t h;
    std::memcpy(&h, key.data(), sizeof h);
    return h;
  }
};

// Tag key -> group, for one application key.
using DatalakeMetrics = std::unordered_map<TagKey, CustomMetricsValueStore, TagKeyHash>;

// Application key -> its groups: the live store and the snapshot handed to
// the sender.
using DatalakeMetricsMap = std::unordered_map<std::string, DatalakeMetrics>;

// The tag key of a metric's tag map.
TagKey TagKeyOf(const TagMap& tags);

}  // namespace datalakemetrics
