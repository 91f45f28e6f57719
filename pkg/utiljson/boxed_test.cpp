#include "pkg/utiljson/boxed.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utiljson/json.h"

namespace utiljson {
namespace {

struct Plain {
  std::string Query;
  List<Any> Stack;
  Map<std::string, Any> Tracing;
  static constexpr auto JsonFields() {
    return Fields(Field("qs", &Plain::Query), Field("mst", &Plain::Stack), Field("dt", &Plain::Tracing));
  }
};

struct Sparse {
  Boxed<std::string> Query;
  Boxed<List<Any>> Stack;
  Boxed<Map<std::string, Any>> Tracing;
  static constexpr auto JsonFields() {
    return Fields(Field("qs", &Sparse::Query), Field("mst", &Sparse::Stack), Field("dt", &Sparse::Tracing));
  }
};

static_assert(sizeof(Boxed<Map<std::string, Any>>) == sizeof(void*));

// A boxed member reads and writes exactly as the plain member, and owns
// memory only for a value that is not empty.
TEST(BoxedTest, ReadsAndWritesLikeThePlainMember) {
  struct Case {
    std::string json;
    int owned;  // members holding an allocation of their own
  };
  const std::vector<Case> cases = {
      {"{}", 0},
      {R"({"qs":"","mst":[],"dt":{}})", 0},
      {R"({"qs":null,"mst":null,"dt":null})", 0},
      {R"({"qs":"SELECT 1","mst":[],"dt":{}})", 1},
      {R"({"QS":"","MST":[["a.php","f",3]],"Dt":{"traceparent":"00-ab"}})", 2},
      {R"({"mst":[1,2],"dt":{"k":null}})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Plain plain;
    Sparse sparse;
    ASSERT_FALSE(Unmarshal(c.json, plain));
    ASSERT_FALSE(Unmarshal(c.json, sparse));
    EXPECT_EQ(*Marshal(sparse), *Marshal(plain));
    EXPECT_EQ(sparse.Query.Owned() + sparse.Stack.Owned() + sparse.Tracing.Owned(), c.owned);
    EXPECT_EQ(*sparse.Query, plain.Query);
    EXPECT_EQ(*sparse.Stack, plain.Stack);
  }
}

TEST(BoxedTest, DecodingOverAHeldValueFollowsThePlainRules) {
  Sparse sparse;
  ASSERT_FALSE(Unmarshal(R"({"qs":"a","mst":[1],"dt":{"x":1}})", sparse));
  // null leaves a string, resets a list or map; a present key replaces.
  ASSERT_FALSE(Unmarshal(R"({"qs":null,"mst":null,"dt":{"y":2}})", sparse));
  EXPECT_EQ(*Marshal(sparse), R"({"qs":"a","mst":null,"dt":{"x":1,"y":2}})");
  EXPECT_FALSE(sparse.Stack.Owned());
  // A wrong kind is an error as for the plain member.
  utilerror::Error err = Unmarshal(R"({"mst":{}})", sparse);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal object into field mst of type slice");
}

TEST(BoxedTest, CopiesAreDeepAndChangesAllocateOnce) {
  Boxed<List<int64_t>> children;
  EXPECT_TRUE(children->IsNull());
  children.Mutable().push_back(3);
  EXPECT_TRUE(children.Owned());
  Boxed<List<int64_t>> copy = children;
  copy.Mutable().push_back(4);
  EXPECT_EQ(children->size(), 1u);
  EXPECT_EQ(copy->size(), 2u);

  Boxed<std::string> text = "SELECT 1";
  EXPECT_TRUE(text.Owned());
  text = "";
  EXPECT_FALSE(text.Owned());
  EXPECT_EQ(*text, "");

  Boxed<List<int64_t>> created = List<int64_t>::Empty();
  EXPECT_FALSE(created.Owned());
  EXPECT_EQ(*Marshal(created), "[]");
  Boxed<List<int64_t>> moved = std::move(created);
  EXPECT_EQ(*Marshal(moved), "[]");
  EXPECT_EQ(*Marshal(created), "null");
}

TEST(BoxedTest, AllocationIsChargedToTheEstimate) {
  Sparse sparse;
  std::size_t empty_used = 0;
  ASSERT_FALSE(Unmarshal(R"({"qs":"","mst":[],"dt":{}})", sparse, {.memory_used = &empty_used}));
  EXPECT_EQ(empty_used, 0u);
  std::size_t used = 0;
  ASSERT_FALSE(Unmarshal(R"({"mst":[1]})", sparse, {.memory_used = &used}));
  EXPECT_EQ(used, sizeof(List<Any>) + 4 * sizeof(Any));
  Sparse stopped;
  ASSERT_TRUE(Unmarshal(R"({"mst":[1]})", stopped, {.memory_limit = 4 * sizeof(Any)}));
  EXPECT_FALSE(stopped.Stack.Owned());
}

}  // namespace
}  // namespace utiljson
