#include "pkg/utiljson/boxed.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utiljson/decode_testing.h"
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

TEST(InlineBoxedTest, ReadsAndWritesLikeThePlainMemberAndMovesIntoABox) {
  struct Held {
    InlineBoxed<std::string> Host;
    static constexpr auto JsonFields() { return Fields(Field("hn", &Held::Host)); }
  };
  Held held;
  std::size_t used = 0;
  ASSERT_FALSE(Unmarshal(R"({"HN":"db1:3306"})", held, {.memory_used = &used}));
  EXPECT_EQ(*held.Host, "db1:3306");
  EXPECT_EQ(used, 0u);
  ASSERT_FALSE(Unmarshal(R"({"hn":null})", held));
  EXPECT_EQ(*Marshal(held), R"({"hn":"db1:3306"})");
  utilerror::Error err = Unmarshal(R"({"hn":1})", held);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number into field hn of type string");

  Boxed<std::string> boxed = std::move(held.Host);
  EXPECT_EQ(*boxed, "db1:3306");
  held.Host = "";
  boxed = std::move(held.Host);
  EXPECT_FALSE(boxed.Owned());
}

// The same members kept as text.
struct Kept {
  TextBoxed<List<Any>> Stack;
  TextBoxed<Map<std::string, Any>> Tracing;
  static constexpr auto JsonFields() {
    return Fields(Field("mst", &Kept::Stack), Field("dt", &Kept::Tracing));
  }
};

static_assert(sizeof(TextBoxed<List<Any>>) == sizeof(void*));

// Members kept as text are written, and read back as trees, exactly as the
// boxed trees read from the same JSON, whichever reader reads it.
TEST(TextBoxedTest, WritesAndReadsLikeTheBoxedTree) {
  const std::vector<std::string> values = {
      R"([])", R"({})", R"(null)", R"([[],{},null,true,false])",
      // Escapes, and what the writer escapes on its own.
      R"(["a\"b\\c\/d\b\f\n\r\t\u0001", "<>&\u003c\u0026", "\u2028\u2029x"])",
      R"({"k\"ey":"v","\u00e9":"\u00E9t\u00e9","<":">"})",
      // Text outside ASCII: valid, a surrogate pair, a lone surrogate.
      "[\"\xc3\xa9\xe6\x97\xa5\", \"\\ud83d\\ude00\", \"\\ud800x\"]",
      // Invalid UTF-8 (only the text reader takes it).
      "[\"a\xff\xfe b\", {\"\xc0\":1}]",
      // Numbers: shortest forms, integral doubles, beyond 2^53 and 64 bits.
      R"([0, -0, -0.0, 1.0, 1e2, 1E+2, 1e21, 1e-7, 0.1, 1.5e300, -2.5e-300, 123456789.125])",
      R"([9007199254740993, 12345678901234567890, -9223372036854775808, 18446744073709551616, 123456789012345678901234567890])",
      // Keys out of order, repeated, differing only in letter case, nested.
      R"({"b":1,"a":2,"b":3})",
      R"({"A":1,"a":2,"B":{"y":[{"b":1,"a":2}],"x":0}})",
      R"([{"z":1,"y":[{"b":1,"a":{"d":1,"c":2,"d":3}}]},{"a":1}])",
      R"({"traceparent":"00-ab-01","tracestate":"x=1"})",
      // A frame as agents send it.
      R"([["App\\Controller\\CheckoutController","pay","/var/www/src/CheckoutController.php",88],["","main","/var/www/index.php",12]])",
  };
  for (const std::string& value : values) {
    for (const char* key : {"mst", "dt"}) {
      const std::string json = std::string("{\"") + key + "\":" + value + "}";
      for (testing::Reader reader : {testing::Reader::kDocument, testing::Reader::kText}) {
        SCOPED_TRACE(json + (reader == testing::Reader::kText ? " (text reader)" : ""));
        const testing::DecodeOutcome boxed = testing::DecodeWith<Sparse>(reader, json);
        const testing::DecodeOutcome kept = testing::DecodeWith<Kept>(reader, json);
        ASSERT_EQ(kept.read, boxed.read);
        EXPECT_EQ(kept.error, boxed.error);
        if (!boxed.read) continue;
        // Sparse writes "qs" first; the rest must be the same bytes.
        EXPECT_EQ(R"({"qs":"",)" + kept.value.substr(1), boxed.value);
      }
      Sparse boxed;
      Kept kept;
      const bool boxed_failed = static_cast<bool>(Unmarshal(json, boxed));
      ASSERT_EQ(static_cast<bool>(Unmarshal(json, kept)), boxed_failed) << json;
      if (boxed_failed) continue;
      EXPECT_EQ(*kept.Stack, *boxed.Stack) << json;
      EXPECT_EQ(*kept.Tracing, *boxed.Tracing) << json;
      // A change drops the text; the tree writes the same bytes.
      const std::string written = *Marshal(kept);
      kept.Stack.Mutable();
      kept.Tracing.Mutable();
      EXPECT_FALSE(kept.Stack.HoldsText());
      EXPECT_EQ(*Marshal(kept), written) << json;
    }
  }
}

TEST(TextBoxedTest, NumbersKeepTheirTextWhenAsked) {
  const std::string json = R"({"mst":[1.0,1e2,-0,12345678901234567890],"dt":{"n":0.10}})";
  for (testing::Reader reader : {testing::Reader::kDocument, testing::Reader::kText}) {
    const testing::DecodeOutcome boxed = testing::DecodeWith<Sparse>(reader, json, {.keep_number_text = true});
    const testing::DecodeOutcome kept = testing::DecodeWith<Kept>(reader, json, {.keep_number_text = true});
    if (!boxed.read) continue;  // the parsed document refuses numbers beyond 64 bits
    EXPECT_EQ(R"({"qs":"",)" + kept.value.substr(1), boxed.value);
  }
  Sparse boxed;
  Kept kept;
  ASSERT_FALSE(Unmarshal(json, boxed, {.keep_number_text = true}));
  ASSERT_FALSE(Unmarshal(json, kept, {.keep_number_text = true}));
  EXPECT_EQ(*kept.Stack, *boxed.Stack);
  EXPECT_EQ(*kept.Tracing, *boxed.Tracing);
}

// A key given twice (in any letter case) and a wrong kind follow the rules
// of the plain member: a second map is read over the first, a second list
// replaces it.
TEST(TextBoxedTest, RepeatedKeysAndWrongKindsFollowThePlainRules) {
  const std::vector<std::string> cases = {
      R"({"dt":{"a":1,"c":3},"DT":{"b":2,"a":4}})",
      R"({"mst":[1,2,3],"Mst":[4]})",
      R"({"mst":[1],"mst":null,"dt":{"a":1},"dt":null})",
      R"({"mst":[1],"mst":[]})",
      R"({"mst":{}})",
      R"({"dt":[1]})",
      R"({"dt":"x","mst":7})",
      R"({"mst":[1e999]})",
  };
  for (const std::string& json : cases) {
    for (testing::Reader reader : {testing::Reader::kDocument, testing::Reader::kText}) {
      SCOPED_TRACE(json + (reader == testing::Reader::kText ? " (text reader)" : ""));
      const testing::DecodeOutcome boxed = testing::DecodeWith<Sparse>(reader, json);
      const testing::DecodeOutcome kept = testing::DecodeWith<Kept>(reader, json);
      ASSERT_EQ(kept.read, boxed.read);
      EXPECT_EQ(kept.error, boxed.error);
      if (!boxed.read) continue;
      EXPECT_EQ(R"({"qs":"",)" + kept.value.substr(1), boxed.value);
    }
  }
}

TEST(TextBoxedTest, CopiesChangesAndTheEstimate) {
  Kept kept;
  std::size_t used = 0;
  ASSERT_FALSE(Unmarshal(R"({"mst":[],"dt":{}})", kept, {.memory_used = &used}));
  EXPECT_EQ(used, 0u);
  EXPECT_FALSE(kept.Stack.Owned());
  EXPECT_EQ(*Marshal(kept), R"({"mst":[],"dt":{}})");

  ASSERT_FALSE(Unmarshal(R"({"mst":[["f",1]]})", kept = Kept(), {.memory_used = &used}));
  ASSERT_TRUE(kept.Stack.HoldsText());
  EXPECT_EQ(kept.Stack.text(), R"([["f",1]])");
  EXPECT_EQ(used, TextBoxed<List<Any>>::TextBytes(9));
  Kept stopped;
  ASSERT_TRUE(Unmarshal(R"({"mst":[["f",1]]})", stopped, {.memory_limit = 8}));
  EXPECT_FALSE(stopped.Stack.Owned());

  // A copy keeps the text of its own; reading the tree does not drop it.
  Kept copy = kept;
  ASSERT_EQ(copy.Stack->size(), 1u);
  EXPECT_TRUE(copy.Stack.HoldsText());
  copy.Stack.Mutable().push_back(Any(2.5));
  EXPECT_EQ(*Marshal(copy.Stack), R"([["f",1],2.5])");
  EXPECT_EQ(*Marshal(kept.Stack), R"([["f",1]])");
  EXPECT_FALSE(copy.Stack == kept.Stack);

  copy.Stack = List<Any>::Empty();
  EXPECT_FALSE(copy.Stack.Owned());
  EXPECT_EQ(*Marshal(copy.Stack), "[]");
  copy.Tracing.Mutable()["id"] = Any("x");
  EXPECT_EQ(*Marshal(copy.Tracing), R"({"id":"x"})");
}

}  // namespace
}  // namespace utiljson
