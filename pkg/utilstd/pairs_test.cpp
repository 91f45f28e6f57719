#include "pkg/utilstd/pairs.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace utilstd {
namespace {

template <class V>
void SortByKey(std::vector<KeyValuePair<V>>& pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
}

TEST(PairsTest, OnePairPerEntry) {
  std::unordered_map<std::string, std::string> headers = {{"host", "a"}, {"accept", "*/*"}};
  auto pairs = FormKeyValuePairFromMapOfValueInterface(headers);
  SortByKey(pairs);
  EXPECT_EQ(pairs, (std::vector<KeyValuePair<std::string>>{{"accept", "*/*"}, {"host", "a"}}));

  std::map<std::string, std::vector<int>> params = {{"ids", {1, 2}}, {"none", {}}};
  auto lists = FormKeyValuePairFromMapOfValueInterfaceSlice(params);
  EXPECT_EQ(lists, (std::vector<KeyValuePair<std::vector<int>>>{{"ids", {1, 2}}, {"none", {}}}));

  EXPECT_TRUE(FormKeyValuePairFromMapOfValueInterface(std::map<std::string, int>{}).empty());
}

}  // namespace
}  // namespace utilstd
