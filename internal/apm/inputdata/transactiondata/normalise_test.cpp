/*
 * Checks the built-in expressions and the hand-written scan in ReplaceNumber. The first test makes
 * sure that every expression compiles, which the others rely on. The scan is then held against
 * fixed examples and against RE2 itself on random texts.
 */
#include "internal/apm/inputdata/transactiondata/normalise.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/apm/inputdata/transactiondata/expressions_testing.h"
#include "pkg/utiltest/capture_log.h"

namespace transactiondata {
namespace {

// A failed expression is left out and logged, not thrown, so the test checks the names, the set
// sizes and the log. The names are compared in compile order.
TEST(InitialiseRegularExpressionsTest, CompilesEveryBuiltInExpressionWithoutWarnings) {
  utiltest::CaptureLog log;
  auto expressions = InitialiseRegularExpressions(log.log());
  ASSERT_NE(expressions->Replace_number_regex, nullptr);
  std::vector<std::string> classes;
  for (const auto& [name, expression] : expressions->Database_operation_regexes) {
    ASSERT_NE(expression, nullptr);
    classes.push_back(name);
  }
  EXPECT_EQ(classes, (std::vector<std::string>{"select-insert-delete", "update", "create-drop", "alter",
                                               "call-execute", "connect"}));
  EXPECT_EQ(expressions->Sql_parametrize_regexes.size(), 2u);
  EXPECT_EQ(expressions->Internet_protocol_regexes.size(), 2u);
  EXPECT_EQ(log.Count("WARNING", ""), 0);
}

TEST(ReplaceNumberTest, MasksEveryWordThatHoldsADigit) {
  auto expressions = CompileExpressions();
  struct Case {
    const char* name;
    const char* masked;
  };
  // A word ends at any byte outside [a-zA-Z0-9_$!-]. The dot splits "v1.2" into two words, each
  // with a digit, hence "*.*", while "b-1c!$" is one word and becomes a single "*".
  const Case cases[] = {
      {"/api/v2/users/42", "/api/*/users/*"},
      {"/static/app.min.js", "/static/app.min.js"},
      {"/files/report_2021.pdf", "/files/*.pdf"},
      {"/a/b-1c!$/d", "/a/*/d"},
      {"v1.2", "*.*"},
      {"", ""},
      {"/", "/"},
      {"/order/7?id=3&x=y", "/order/*?id=*&x=y"},
      {"/caf\xc3\xa9" "9/menu", "/caf\xc3\xa9*/menu"},  // a letter outside ASCII ends a word
      {"12345", "*"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceNumber(c.name, *expressions), c.masked) << c.name;
}

TEST(ReplaceNumberTest, GivesWhatReplacingEveryMatchOfTheExpressionGives) {
  auto expressions = CompileExpressions();
  std::mt19937 rng(20211);
  for (int i = 0; i < 20000; ++i) {
    const std::string name = RandomText(rng, AwkwardPieces(), 24);
    std::string expected = name;
    // RE2 gives the expected text, so a change to the expression without a matching change to the
    // scan fails here.
    re2::RE2::GlobalReplace(&expected, *expressions->Replace_number_regex, "*");
    // PrintToString escapes control and non-ASCII bytes, which keeps a failing name readable.
    ASSERT_EQ(ReplaceNumber(name, *expressions), expected) << testing::PrintToString(name);
  }
}

}  // namespace
}  // namespace transactiondata
