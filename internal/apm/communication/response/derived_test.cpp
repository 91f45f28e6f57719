#include "internal/apm/communication/response/derived.h"

#include <gtest/gtest.h>

#include <set>

namespace response {
namespace {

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
      ASSERT_NE(re, nullptr) << c.text;
      EXPECT_EQ(re->pattern(), c.pattern);
    }
  }
  CompiledExpression re = FormTransactionSkipListeningRegex("*.css, *.js");
  EXPECT_TRUE(RE2::PartialMatch("/static/site.css", *re));
  EXPECT_FALSE(RE2::PartialMatch("/checkout", *re));
}

TEST(IgnoreSets, SplitsAtCommas) {
  ConfigInfo c;
  c.Http_errors_ignore = "404,500, 503";
  c.Webtransaction_trace_input_params_ignore = "password, token";
  c.Webtransaction_trace_request_headers_ignore = "";
  BuildIgnoreSets(c);
  EXPECT_EQ(Members(c.Http_errors_ignore_list), (std::set<int64_t>{404, 500}));
  EXPECT_EQ(Members(c.Webtransaction_trace_input_params_ignore_list), (std::set<std::string>{"password", " token"}));
  EXPECT_EQ(c.Webtransaction_trace_request_headers_ignore_list.Size(), 0u);
}

TEST(SkipPatterns, DropsPiecesThatDoNotCompile) {
  auto list = FormTransactionSkipPatternsRegexList("^/health$,(,/static/.*");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->pattern(), "^/health$");
  EXPECT_EQ(list[1]->pattern(), "/static/.*");
  EXPECT_TRUE(FormTransactionSkipPatternsRegexList("").empty());
}

TEST(Grouping, ExpressionToSlashedGroup) {
  auto rules = FormTransactionGroupingRegexMap("^/api/.*=api\n^/a = /b\n^/api/.*=later\nnoequals\n(=bad\n\n");
  ASSERT_EQ(rules.size(), 2u);
  ASSERT_TRUE(rules.count("^/api/.*"));
  EXPECT_EQ(rules["^/api/.*"].group_name, "/later");  // the later line wins
  EXPECT_EQ(rules["^/api/.*"].expression->pattern(), "^/api/.*");
  EXPECT_EQ(rules["^/a"].group_name, "/b");  // blanks removed, slash kept

  auto single = FormTransactionGroupingRegexMap("^/api/.*=api");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single.begin()->second.group_name, "/api");
}

TEST(PrefixGrouping, EveryPrefixToGroup) {
  auto map = FormTransactionPrefixGroupingMap("admin,/backend=management\n/x=y\n/z=\n,=g");
  EXPECT_EQ(map, (std::map<std::string, std::string>{
                     {"/admin", "/management"}, {"/backend", "/management"}, {"/x", "/y"}}));
}

TEST(BuildDerivedMembers, FillsEveryMember) {
  ConfigInfo c;
  c.Http_errors_ignore = "404";
  c.Transaction_skip_patterns = "^/a";
  c.Transaction_grouping = "^/g=g";
  c.Transaction_prefix_grouping = "p=q";
  c.Transaction_skip_listening = "*.js";
  BuildDerivedMembers(c);
  EXPECT_EQ(c.Http_errors_ignore_list.Size(), 1u);
  EXPECT_EQ(c.Transaction_skip_patterns_regex_list.size(), 1u);
  EXPECT_EQ(c.Transaction_grouping_regex_map.size(), 1u);
  EXPECT_EQ(c.Transaction_prefix_grouping_map.size(), 1u);
  EXPECT_NE(c.Transaction_skip_listening_regex, nullptr);
}

}  // namespace
}  // namespace response
