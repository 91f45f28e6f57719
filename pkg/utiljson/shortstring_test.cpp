#include "pkg/utiljson/shortstring.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utiljson/decode_testing.h"
#include "pkg/utiljson/json.h"

namespace utiljson {
namespace {

struct Plain {
  std::string Id;
  std::string Parent;
  static constexpr auto JsonFields() { return Fields(Field("si", &Plain::Id), Field("psi", &Plain::Parent)); }
};

template <class S>
struct Short {
  S Id;
  S Parent;
  static constexpr auto JsonFields() { return Fields(Field("si", &Short::Id), Field("psi", &Short::Parent)); }
};

static_assert(sizeof(ShortString) == sizeof(std::string));

// Both widths: the inline room is a template argument.
template <class S>
class ShortStringTest : public ::testing::Test {};
using Widths = ::testing::Types<ShortString, IdString>;
TYPED_TEST_SUITE(ShortStringTest, Widths);

// Reads, writes and reports errors exactly as a std::string member, for
// inline, boundary and heap lengths, escapes and both readers.
TYPED_TEST(ShortStringTest, ReadsAndWritesLikeAString) {
  using S = TypeParam;
  const std::string inline_max(S::kInline, 'a');
  const std::string heap_min(S::kInline + 1, 'b');
  const std::vector<std::string> cases = {
      "{}",
      R"({"si":"","psi":""})",
      R"({"si":"1f2e3d4c5b6a7980","psi":null})",
      R"({"SI":"x\u00e9\n\"y","Psi":"p"})",
      R"({"si":")" + inline_max + R"(","psi":")" + heap_min + R"("})",
      R"({"si":")" + heap_min + heap_min + R"(","si":"short"})",
      R"({"si":1})",
      R"({"psi":["a"]})",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    for (testing::Reader reader : {testing::Reader::kDocument, testing::Reader::kText}) {
      const testing::DecodeOutcome plain = testing::DecodeWith<Plain>(reader, json);
      const testing::DecodeOutcome short_ids = testing::DecodeWith<Short<S>>(reader, json);
      EXPECT_EQ(short_ids.read, plain.read);
      EXPECT_EQ(short_ids.error, plain.error);
      EXPECT_EQ(short_ids.value, plain.value);
      EXPECT_LE(short_ids.memory_used, plain.memory_used);
    }
  }
  // Only a text past the inline room is charged.
  Short<S> short_ids;
  std::size_t used = 0;
  ASSERT_FALSE(Unmarshal(cases[4], short_ids, {.memory_used = &used}));
  EXPECT_EQ(short_ids.Id.HeapBytes(), 0u);
  EXPECT_EQ(used, heap_min.size() + 1);
}

TYPED_TEST(ShortStringTest, CopiesMovesAndAssignmentsKeepTheText) {
  using S = TypeParam;
  const std::string long_text(S::kInline + 17, 'L');
  for (const std::string& text : {std::string(), std::string("s0"), std::string(S::kInline, 'i'), long_text}) {
    SCOPED_TRACE(text);
    S s = text;
    EXPECT_EQ(s, text);
    EXPECT_EQ(s.size(), text.size());
    EXPECT_EQ(s.data()[s.size()], '\0');
    EXPECT_EQ(s.HeapBytes() != 0, text.size() > S::kInline);
    S copy = s;
    EXPECT_EQ(copy, s);
    S moved = std::move(copy);
    EXPECT_EQ(moved, text);
    EXPECT_TRUE(copy.empty());  // NOLINT: moved-from is left empty
    std::string back = moved;
    EXPECT_EQ(back, text);

    // Shorter and longer texts over held room, and back.
    moved = "ab";
    EXPECT_EQ(moved, "ab");
    moved = long_text;
    EXPECT_EQ(moved, long_text);
    moved = s;
    EXPECT_EQ(moved, s);
    moved = std::move(moved);  // NOLINT: self-move keeps the text
    EXPECT_EQ(moved, text);
  }
  const S a = "a";
  const S b = "b";
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(std::string("a") == a);
}

}  // namespace
}  // namespace utiljson
