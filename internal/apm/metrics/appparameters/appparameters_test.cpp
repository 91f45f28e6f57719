/*
 * Checks how parameter lists from successive transactions merge into one record per name. Each
 * Process call stands for one transaction, and the expected figures depend on the same map being
 * passed to successive calls. Besides plain sums, the cases cover empty lists, the order of
 * addition, overflow and negative values.
 */
#include "internal/apm/metrics/appparameters/appparameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace appparameters {
namespace {

transactiondata::SumData Values(const char* name, std::vector<double> values) {
  transactiondata::SumData d;
  d[name] = utiljson::List<double>(std::move(values));
  return d;
}

TEST(AppParametersTest, SumsAddTheTransactionsValuesThenTheStoredTotal) {
  SumMetrics m;
  ProcessSumMetrics(m, Values("items", {1.5, 2.5}));
  ProcessSumMetrics(m, Values("items", {4}));
  EXPECT_EQ(m.at("items").Total, 8);
  ProcessSumMetrics(m, Values("empty", {}));
  ASSERT_TRUE(m.count("empty"));
  EXPECT_EQ(m.at("empty").Total, 0);
  ProcessSumMetrics(m, Values("items", {}));
  EXPECT_EQ(m.at("items").Total, 8);
  // The transaction's values are added first, then the stored total.
  SumMetrics order;
  // Doubles near 1e16 lie 2 apart, so adding 1 alone rounds back to 1e16, while the subtotal 2
  // reaches the next double.
  ProcessSumMetrics(order, Values("x", {1e16}));
  ProcessSumMetrics(order, Values("x", {1, 1}));
  EXPECT_EQ(order.at("x").Total, 1e16 + 2);  // 1 + 1 first, then the total; one at a time would lose both
  // 2e308 is beyond the largest double, about 1.8e308, so the sum becomes infinity.
  ProcessSumMetrics(order, Values("big", {1e308}));
  ProcessSumMetrics(order, Values("big", {1e308}));
  EXPECT_TRUE(std::isinf(order.at("big").Total));
}

TEST(AppParametersTest, AveragesKeepTotalMinimumMaximumAndCount) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> transactions;
    AverageMetricsValue expected;
  };
  // Expected figures are total, minimum, maximum and count: the first row gives 6 + 5 = 11 from 3
  // + 1 = 4 values.
  const Case cases[] = {
      {"3, 1, 2 then 5", {{3, 1, 2}, {5}}, {11, 1, 5, 4}},
      {"negative values only: the maximum stays 0", {{-4, -2}}, {-6, -4, 0, 2}},
      {"only empty lists", {{}, {}}, {0, std::numeric_limits<double>::max(), 0, 0}},
      {"an empty list keeps what was stored", {{7}, {}}, {7, 7, 7, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AverageMetrics m;
    for (const auto& values : c.transactions) ProcessAverageMetrics(m, Values("load", values));
    ASSERT_TRUE(m.count("load"));
    const AverageMetricsValue& v = m.at("load");
    EXPECT_EQ(v.Total, c.expected.Total);
    EXPECT_EQ(v.Minimum, c.expected.Minimum);
    EXPECT_EQ(v.Maximum, c.expected.Maximum);
    EXPECT_EQ(v.Count, c.expected.Count);
  }
}

}  // namespace
}  // namespace appparameters
