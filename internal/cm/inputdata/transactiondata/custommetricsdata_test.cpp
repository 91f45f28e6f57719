/*
 * Checks how the agent's JSON decodes into CustomMetricsData and that HeldBytes agrees with the
 * decoder's own memory count. The second test decodes each text with a counter attached, then
 * compares the counter with what HeldBytes works out from the finished record. Unmarshal's result
 * tests true on an error, hence ASSERT_FALSE for success.
 */
#include "internal/cm/inputdata/transactiondata/custommetricsdata.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace transactiondata {
namespace {

TEST(CustomMetricsDataTest, DecodesTheAgentsRecord) {
  CustomMetricsData data;
  // "Data" and "METRICTYPE" still reach their fields, as member names match in any letter case.
  ASSERT_FALSE(utiljson::Unmarshal(R"({"Data":true,"values":[{"appkey":"k1","metrics":[
      {"metricname":"a","METRICTYPE":"Count","unit":"KB","unittype":"size","timestamp":1700000000123,
       "raw":[1,2.5],"tags":{"b":"2","a":"1"}},
      {"metricname":"b","metrictype":"gauge","unittype":"count","tags":{}}]}]})",
                                   data));
  EXPECT_TRUE(data.Data);
  ASSERT_EQ(data.Values.size(), 1u);
  EXPECT_EQ(data.Values[0].Appkey, "k1");
  ASSERT_EQ(data.Values[0].Metrics.size(), 2u);
  const Metric& first = data.Values[0].Metrics[0];
  // The value, unlike the member name, keeps its letter case.
  EXPECT_EQ(first.Metric_type, "Count");
  EXPECT_EQ(first.Timestamp, 1700000000123);
  EXPECT_EQ(first.Raw, (std::vector<double>{1, 2.5}));
  EXPECT_EQ(first.Tags.size(), 2u);
  // An absent tag map and an empty one stay apart.
  EXPECT_TRUE(data.Values[0].Metrics[1].Raw.IsNull());
  EXPECT_FALSE(data.Values[0].Metrics[1].Tags.IsNull());
}

TEST(CustomMetricsDataTest, HeldBytesIsTheDecodersEstimate) {
  const std::string long_text(40, 'x');  // outside the string's own buffer
  // The texts cover absent, empty and filled lists, and strings inside and outside their own
  // buffer. Nine raw values are counted as 16 slots, from growth by 4, 8, 16.
  const std::vector<std::string> cases = {
      R"({"data":true})",
      R"({"data":true,"values":[]})",
      R"({"data":true,"values":[{"appkey":"k","metrics":[{"metricname":"m","metrictype":"count","unittype":"count","raw":[1]}]}]})",
      R"({"data":true,"values":[{"appkey":")" + long_text + R"(","metrics":[{"metricname":")" + long_text +
          R"(","metrictype":"histogram","unit":"sec","unittype":"time","raw":[1,2,3,4,5,6,7,8,9],"tags":{")" +
          long_text + R"(":")" + long_text + R"(","a":"b"}}]},{"appkey":"k2","metrics":[{},{},{}]}]})",
      // A key given twice holds, and is counted, once.
      R"({"data":true,"values":[{"appkey":")" + long_text + R"(","appkey":"k","metrics":[{"metrictype":")" +
          long_text + R"(","metrictype":"gauge"}]}]})",
  };
  for (const std::string& json : cases) {
    CustomMetricsData data;
    // A fresh counter per text, so that one estimate does not run into the next.
    std::size_t used = 0;
    utiljson::DecodeOptions options;
    options.memory_used = &used;
    ASSERT_FALSE(utiljson::Unmarshal(json, data, options)) << json;
    EXPECT_EQ(HeldBytes(data), used) << json;
  }
}

}  // namespace
}  // namespace transactiondata
