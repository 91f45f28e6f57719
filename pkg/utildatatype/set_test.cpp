#include "pkg/utildatatype/set.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace utildatatype {
namespace {

// A set holds one kind of element: asking an integer set about a text does
// not even compile, so 404 and "404" can never be confused.
template <class S, class E>
concept CanAsk = requires(const S& s, const E& e) { s.Exists(e); };
static_assert(CanAsk<Set<int64_t>, int64_t>);
static_assert(!CanAsk<Set<int64_t>, std::string>);
static_assert(!CanAsk<Set<std::string>, int64_t>);

TEST(SetTest, InsertDeleteClearExists) {
  Set<std::string> s;
  EXPECT_FALSE(s.Exists("a"));
  s.Insert("a");
  s.Insert("a");  // a member again changes nothing
  s.Insert("b");
  EXPECT_EQ(s.Size(), 2u);
  EXPECT_TRUE(s.Exists("a"));

  s.Delete("zz");  // a non-member changes nothing
  EXPECT_EQ(s.Size(), 2u);
  s.Delete("a");
  EXPECT_FALSE(s.Exists("a"));
  EXPECT_TRUE(s.Exists("b"));

  s.Insert("c");
  s.Clear();
  EXPECT_EQ(s.Size(), 0u);
  for (const char* former : {"a", "b", "c"}) EXPECT_FALSE(s.Exists(former)) << former;
}

TEST(SetTest, IntegerSetKeepsNumbers) {
  Set<int64_t> codes{404, 500};
  EXPECT_TRUE(codes.Exists(404));
  EXPECT_FALSE(codes.Exists(403));
}

TEST(SetTest, PointersCompareByIdentity) {
  std::string x = "same", y = "same";
  Set<const std::string*> s;
  s.Insert(&x);
  EXPECT_TRUE(s.Exists(&x));
  EXPECT_FALSE(s.Exists(&y));
}

TEST(SetTest, ForEachSnapshotAndCopyAreIndependent) {
  Set<int> s{1, 2, 3};
  int sum = 0;
  s.ForEach([&](int v) { sum += v; });
  EXPECT_EQ(sum, 6);

  std::vector<int> snap = s.Snapshot();
  std::sort(snap.begin(), snap.end());
  EXPECT_EQ(snap, (std::vector<int>{1, 2, 3}));

  Set<int> copy = s;
  s.Insert(4);
  EXPECT_FALSE(copy.Exists(4));
  copy = s;
  EXPECT_TRUE(copy.Exists(4));
  Set<int> moved = std::move(copy);
  EXPECT_EQ(moved.Size(), 4u);
}

TEST(SetTest, ConcurrentInsertsAllLand) {
  Set<int> s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 1000; ++i) s.Insert(t * 1000 + i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.Size(), 4000u);
}

}  // namespace
}  // namespace utildatatype
