#include "internal/cm/metrics/histogram/histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace histogram {
namespace {

// 1..n in a shuffled order.
std::vector<double> Shuffled(int n, unsigned seed = 7) {
  std::vector<double> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 1.0);
  std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  return v;
}

struct Percentiles {
  double p0, p50, p95, p99, p100;
};

TEST(HistogramTest, PercentilesOfOneToN) {
  struct Case {
    int n;
    Percentiles want;  // values 1..n, so a value is its position
  };
  const std::vector<Case> cases = {
      {1, {1, 1, 1, 1, 1}},
      {2, {1, 1, 2, 2, 2}},           // R(1) = 1, R(1.9) = 2
      {3, {1, 2, 3, 3, 3}},           // R(1.5) = 2
      {5, {1, 3, 5, 5, 5}},           // R(2.5) = 3: halves away from zero
      {10, {1, 5, 10, 10, 10}},       // R(9.5) = 10
      {30, {1, 15, 29, 30, 30}},      // R(28.5) = 29
      {101, {1, 51, 96, 100, 101}},   // R(50.5) = 51, R(95.95) = 96, R(99.99) = 100
  };
  for (const Case& c : cases) {
    for (unsigned seed : {1u, 2u, 3u}) {
      CustomMetricHistogram h = Default_custom_metric_histogram;
      h.Raw = Shuffled(c.n, seed);
      ASSERT_TRUE(Finalise(h));
      EXPECT_EQ(h.Percentile_0, c.want.p0) << c.n;
      EXPECT_EQ(h.Percentile_50, c.want.p50) << c.n;
      EXPECT_EQ(h.Percentile_95, c.want.p95) << c.n;
      EXPECT_EQ(h.Percentile_99, c.want.p99) << c.n;
      EXPECT_EQ(h.Percentile_100, c.want.p100) << c.n;
      EXPECT_EQ(h.Raw.size(), static_cast<std::size_t>(c.n)) << "values are reordered, never lost";
    }
  }
}

TEST(HistogramTest, OrderWithInfinitiesAndNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  CustomMetricHistogram h = Default_custom_metric_histogram;
  h.Raw = {3, inf, -inf, 1, 2};
  ASSERT_TRUE(Finalise(h));
  EXPECT_EQ(h.Percentile_0, -inf);
  EXPECT_EQ(h.Percentile_50, 2);
  EXPECT_EQ(h.Percentile_100, inf);

  // NaN sorts first; the order stays a strict weak order.
  CustomMetricHistogram n = Default_custom_metric_histogram;
  n.Raw = {5, std::nan(""), 4, 3, std::nan(""), 2, 1};
  ASSERT_TRUE(Finalise(n));
  EXPECT_TRUE(std::isnan(n.Percentile_0));
  EXPECT_EQ(n.Percentile_50, 2);  // position R(3.5) = 4: NaN, NaN, 1, 2
  EXPECT_EQ(n.Percentile_100, 5);
  std::vector<double> many(1000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = i % 3 == 0 ? std::nan("") : static_cast<double>(i);
  std::sort(many.begin(), many.end(), Before);  // undefined behaviour with an order that is not strict weak
  EXPECT_TRUE(std::isnan(many[333]));
  EXPECT_EQ(many[334], 1);
  EXPECT_TRUE(std::is_sorted(many.begin() + 334, many.end()));
}

TEST(HistogramTest, UpdatesAndEmptyHistogram) {
  transactiondata::Metric metric;
  metric.Metric_name = "h";
  metric.Unit_type = "time";
  CustomMetricHistogram h = NewCustomMetricHistogram(metric);
  EXPECT_EQ(h.Metric_type, "histogram");
  EXPECT_FALSE(Finalise(h)) << "no values: not sent";
  metric.Raw = {0.1, 0.2};
  ProcessMetric(h, metric);
  metric.Raw = {0.3};
  ProcessMetric(h, metric);
  EXPECT_EQ(h.Sum, (0.0 + 0.1 + 0.2) + (0.0 + 0.3));  // each metric summed from 0 first
  EXPECT_EQ(h.Count, 3);
  EXPECT_EQ(h.Raw, (std::vector<double>{0.1, 0.2, 0.3}));
}

}  // namespace
}  // namespace histogram
