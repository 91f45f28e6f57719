// The memory estimate and limit of decoding.
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utiljson/json.h"

namespace utiljson {
namespace {

struct Item {
  int64_t N = 0;
  std::string Text;
  static constexpr auto JsonFields() { return Fields(Field("n", &Item::N), Field("text", &Item::Text)); }
};

struct Doc {
  List<Item> Items;
  Map<std::string, Any> Extra;
  std::unordered_map<std::string, int64_t> Counts;
  std::map<int64_t, std::string> ByNumber;
  std::unique_ptr<Item> Owned;
  Any Free;
  std::string Tail;
  static constexpr auto JsonFields() {
    return Fields(Field("items", &Doc::Items), Field("extra", &Doc::Extra), Field("counts", &Doc::Counts),
                  Field("by_number", &Doc::ByNumber), Field("owned", &Doc::Owned), Field("free", &Doc::Free),
                  Field("tail", &Doc::Tail));
  }
};

const std::string kLong(100, 'x');  // too long to live inside a string object

std::string ItemsJson(int n) {
  std::string json = "[";
  for (int i = 0; i < n; ++i) json += (i > 0 ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + "}";
  return json + "]";
}

// The estimate of a decode without a limit.
std::size_t Estimate(const std::string& json) {
  Doc doc;
  std::size_t used = 0;
  EXPECT_FALSE(Unmarshal(json, doc, {.memory_used = &used})) << json;
  return used;
}

TEST(MemoryLimitTest, EstimateFollowsWhatTheValueHolds) {
  EXPECT_EQ(Estimate("{}"), 0u);
  EXPECT_EQ(Estimate(R"({"tail":"short","items":[],"free":null})"), 0u) << "short strings live in their object";
  EXPECT_GE(Estimate(R"({"tail":")" + kLong + "\"}"), kLong.size());
  // A key given twice: the string holds one buffer, charged once.
  EXPECT_EQ(Estimate(R"({"tail":")" + kLong + R"(","tail":"short"})"), Estimate(R"({"tail":")" + kLong + "\"}"));
  EXPECT_EQ(Estimate(R"({"tail":"short","tail":")" + kLong + "\"}"), Estimate(R"({"tail":")" + kLong + "\"}"));
  EXPECT_EQ(Estimate(R"({"tail":")" + kLong + R"(","TAIL":")" + kLong + "\"}"), Estimate(R"({"tail":")" + kLong + "\"}"));
  // List storage grows as 4, 8, 16, ... elements; the estimate is what is held at the end.
  EXPECT_EQ(Estimate(R"({"items":)" + ItemsJson(3) + "}"), 4 * sizeof(Item));
  EXPECT_EQ(Estimate(R"({"items":)" + ItemsJson(1000) + "}"), 1024 * sizeof(Item));

  struct Case {
    std::string name;
    std::string json;
    std::size_t at_least;
  };
  const std::vector<Case> cases = {
      {"map entries", R"({"extra":{"a":1,"b":2}})", 2 * sizeof(Map<std::string, Any>::value_type)},
      {"hash map entries", R"({"counts":{"a":1,"b":2,"c":3}})", 3 * sizeof(std::pair<const std::string, int64_t>)},
      {"integer keys", R"({"by_number":{"1":"a","2":"b"}})", 2 * sizeof(std::pair<const int64_t, std::string>)},
      {"created object", R"({"owned":{"n":1}})", sizeof(Item)},
      {"any list", R"({"free":[1,2,3,4,5]})", 8 * sizeof(Any)},
      {"any object with a long key and text", R"({"free":{")" + kLong + R"(":")" + kLong + "\"}}",
       sizeof(Any::ObjectType::value_type) + 2 * kLong.size()},
  };
  for (const Case& c : cases) EXPECT_GE(Estimate(c.json), c.at_least) << c.name;
}

TEST(MemoryLimitTest, DecodingStopsBeforePassingTheLimit) {
  const std::string big = R"({"items":)" + ItemsJson(100000) + R"(,"tail":"after"})";
  struct Case {
    std::string name;
    std::string json;
    std::size_t limit;
  };
  std::string nested_any = R"({"free":)";
  for (int i = 0; i < 50000; ++i) nested_any += i > 0 ? ",\"" + kLong + std::to_string(i) + "\"" : "[\"x\"";
  nested_any += R"(],"tail":"after"})";
  std::string many_keys = R"({"extra":{)";
  for (int i = 0; i < 50000; ++i) many_keys += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  many_keys += R"(},"tail":"after"})";
  const std::vector<Case> cases = {
      {"list of records", big, 64 * 1024},
      {"any list of long strings", nested_any, 64 * 1024},
      {"map with many keys", many_keys, 64 * 1024},
      {"limit zero", big, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc;
    std::size_t used = 0;
    utilerror::Error err = Unmarshal(c.json, doc, {.memory_limit = c.limit, .memory_used = &used});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), kMemoryLimitError);
    EXPECT_LE(used, c.limit);
    EXPECT_LE(doc.Items.capacity() * sizeof(Item), c.limit);
    EXPECT_EQ(doc.Tail, "") << "members after the stop are not read";
  }
}

TEST(MemoryLimitTest, ValueThatFitsDecodesAsWithoutLimit) {
  const std::string json = R"({"items":)" + ItemsJson(100) + R"(,"extra":{"a":[1,"two"]},"tail":")" + kLong + "\"}";
  const std::size_t needed = Estimate(json);
  Doc exact;
  std::size_t used = 0;
  // While a list's storage grows, the old and the new storage are both held.
  ASSERT_FALSE(Unmarshal(json, exact, {.memory_limit = needed + needed / 2, .memory_used = &used}));
  EXPECT_EQ(used, needed);
  EXPECT_EQ(exact.Items.size(), 100u);
  EXPECT_EQ(exact.Tail, kLong);
  EXPECT_EQ(*Marshal(exact.Extra), R"({"a":[1,"two"]})");

  Doc short_by_one;
  utilerror::Error err = Unmarshal(json, short_by_one, {.memory_limit = needed - 1});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), kMemoryLimitError);
}

TEST(MemoryLimitTest, EarlierTypeErrorIsKept) {
  Doc doc;
  utilerror::Error err =
      Unmarshal(R"({"tail":5,"items":)" + ItemsJson(10000) + "}", doc, {.memory_limit = 1024});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number into field tail of type string");
  EXPECT_LE(doc.Items.capacity() * sizeof(Item), 1024u);
}

}  // namespace
}  // namespace utiljson
