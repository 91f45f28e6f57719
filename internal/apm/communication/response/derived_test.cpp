/*
 * Feeds setting texts to the builders of derived members and compares the results, mostly from
 * tables of cases. Compiled expressions are compared by their pattern text, and sets are copied
 * into ordered ones by Members, so neither pointers nor the order inside a set matter; the order
 * of rules does matter and is compared. The last test shows that BuildDerivedMembers fills each
 * kind of member from its string.
 */
#include "internal/apm/communication/response/derived.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace response {
namespace {

// Copying into a std::set makes the comparison independent of the order in which Snapshot() gives
// the members.
std::set<int64_t> Members(const utildatatype::Set<int64_t>& s) {
  auto v = s.Snapshot();
  return {v.begin(), v.end()};
}
std::set<std::string> Members(const utildatatype::Set<std::string>& s) {
  auto v = s.Snapshot();
  return {v.begin(), v.end()};
}

TEST(SkipListening, BuildsExtensionExpression) {
  struct Case {
    std::string text;
    std::string pattern;  // empty: none
  };
  const Case cases[] = {
      {"", ""},
      {"*.css, *.js", "(.*).(css|js)$"},
      {"*.png", "(.*).(png)$"},
      {"*.(", ""},  // does not compile: check disabled
  };
  for (const Case& c : cases) {
    CompiledExpression re = FormTransactionSkipListeningRegex(c.text);
    if (c.pattern.empty()) {
      EXPECT_EQ(re, nullptr) << c.text;
    } else {
      // ASSERT rather than EXPECT, because the next check dereferences the pointer.
      ASSERT_NE(re, nullptr) << c.text;
      EXPECT_EQ(re->pattern(), c.pattern);
    }
  }
  CompiledExpression re = FormTransactionSkipListeningRegex("*.css, *.js");
  // "(.*)" takes "/static/site", the single "." takes the dot and the group takes "css" at the
  // end. "/checkout" ends in neither extension.
  EXPECT_TRUE(RE2::PartialMatch("/static/site.css", *re));
  EXPECT_FALSE(RE2::PartialMatch("/checkout", *re));
}

TEST(IgnoreSets, SplitsAtCommas) {
  ConfigInfo c;
  c.Http_errors_ignore = "404,500, 503";
  c.Webtransaction_trace_input_params_ignore = "password, token";
  c.Webtransaction_trace_request_headers_ignore = "";
  BuildIgnoreSets(c);
  // The blank before 503 keeps it from being read as a number, so that code is left out.
  EXPECT_EQ(Members(c.Http_errors_ignore_list), (std::set<int64_t>{404, 500}));
  // Names are not trimmed: the blank after the comma stays part of " token".
  EXPECT_EQ(Members(c.Webtransaction_trace_input_params_ignore_list), (std::set<std::string>{"password", " token"}));
  // An empty text must give no members, not one empty name, which is what splitting it would
  // yield.
  EXPECT_EQ(c.Webtransaction_trace_request_headers_ignore_list.Size(), 0u);
}

TEST(SkipPatterns, DropsPiecesThatDoNotCompile) {
  auto list = FormTransactionSkipPatternsRegexList("^/health$,(,/static/.*");
  // "(" does not compile and is dropped, so the third piece moves up to index 1. The size is
  // asserted first because the lines below index the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->pattern(), "^/health$");
  EXPECT_EQ(list[1]->pattern(), "/static/.*");
  EXPECT_TRUE(FormTransactionSkipPatternsRegexList("").empty());
}

// Rules as (expression text, group) in the order they are tried.
std::vector<std::pair<std::string, std::string>> Rules(const std::vector<GroupingRule>& rules) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const GroupingRule& r : rules) out.emplace_back(r.expression->pattern(), r.group_name);
  return out;
}

TEST(Grouping, ExpressionToSlashedGroupInLineOrder) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> rules;
  };
  const Case cases[] = {
      // The later line's group wins, the expression keeps its first place;
      // blanks removed, slash kept; lines without "=" or that do not compile skipped.
      {"^/api/.*=api\n^/a = /b\n^/api/.*=later\nnoequals\n(=bad\n\n", {{"^/api/.*", "/later"}, {"^/a", "/b"}}},
      {"^/api/.*=api", {{"^/api/.*", "/api"}}},
      // Line order, not text order.
      {"^/z=zed\n^/a=ay\n^/m=em", {{"^/z", "/zed"}, {"^/a", "/ay"}, {"^/m", "/em"}}},
      {"^/empty=\n=g", {}},
      {"", {}},
  };
  // Vectors compare element by element, so the right rules in the wrong order fail too.
  for (const Case& c : cases) EXPECT_EQ(Rules(FormTransactionGroupingRegexMap(c.text)), c.rules) << c.text;
}

TEST(PrefixGrouping, EveryPrefixToGroupLongestFirst) {
  struct Case {
    std::string text;
    std::vector<PrefixGroupingRule> rules;
  };
  // In the first case "/backend" (8 characters) comes before "/admin" (6) although it is given
  // later, while "/x" and "/z" are equally long and keep their line order. The line ",=g" has two
  // empty prefixes and adds nothing.
  const Case cases[] = {
      {"admin,/backend=management\n/x=y\n/z=\n,=g",
       {{"/backend", "/management"}, {"/admin", "/management"}, {"/x", "/y"}, {"/z", ""}}},
      // An empty group cuts the prefix off; an empty prefix is skipped.
      {"/old=", {{"/old", ""}}},
      {"=/g\n , =/g", {}},
      {"/shop=/store\n/shop/cart=/basket\n/s=/t", {{"/shop/cart", "/basket"}, {"/shop", "/store"}, {"/s", "/t"}}},
      // A prefix given again takes the later group.
      {"/a=/one\n/a=/two", {{"/a", "/two"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FormTransactionPrefixGroupingMap(c.text), c.rules) << c.text;
}

TEST(BuildDerivedMembers, FillsEveryMember) {
  ConfigInfo c;
  c.Http_errors_ignore = "404";
  c.Transaction_skip_patterns = "^/a";
  c.Transaction_grouping = "^/g=g";
  c.Transaction_prefix_grouping = "p=q";
  c.Transaction_skip_listening = "*.js";
  BuildDerivedMembers(c);
  // Each string above holds a single piece, so a size of 1 shows that it reached its own member.
  EXPECT_EQ(c.Http_errors_ignore_list.Size(), 1u);
  EXPECT_EQ(c.Transaction_skip_patterns_regex_list.size(), 1u);
  EXPECT_EQ(c.Transaction_grouping_regex_map.size(), 1u);
  EXPECT_EQ(c.Transaction_prefix_grouping_map.size(), 1u);
  EXPECT_NE(c.Transaction_skip_listening_regex, nullptr);
}

}  // namespace
}  // namespace response
