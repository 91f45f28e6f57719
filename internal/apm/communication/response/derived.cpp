#include "internal/apm/communication/response/derived.h"

#include <memory>
#include <string>

#include "pkg/utilstd/text.h"

namespace response {

namespace {

CompiledExpression Compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) return nullptr;
  return re;
}

std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string WithSlash(std::string text) {
  if (!text.empty() && text.front() == '/') return text;
  return "/" + text;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

}  // namespace

CompiledExpression FormTransactionSkipListeningRegex(std::string_view text) {
  if (text.empty()) return nullptr;
  std::string s(text);
  ReplaceAll(s, "*.", "");
  ReplaceAll(s, ",", "|");
  s = utilstd::RemoveWhiteSpace(s);
  return Compile("(.*).(" + s + ")$");
}

std::vector<CompiledExpression> FormTransactionSkipPatternsRegexList(std::string_view text) {
  std::vector<CompiledExpression> list;
  if (text.empty()) return list;
  for (const std::string& piece : SplitComma(text)) {
    if (CompiledExpression re = Compile(piece)) list.push_back(std::move(re));
  }
  return list;
}

std::map<std::string, GroupingRule> FormTransactionGroupingRegexMap(std::string_view text) {
  std::map<std::string, GroupingRule> rules;
  if (text.empty()) return rules;
  for (const auto& [expression, group] : utilstd::ConvertNewlineSeparatedStringToKeyValuePairBasedOnEqual(text)) {
    if (expression.empty() || group.empty()) continue;
    CompiledExpression re = Compile(expression);
    if (!re) continue;
    rules[expression] = GroupingRule{std::move(re), WithSlash(group)};
  }
  return rules;
}

std::map<std::string, std::string> FormTransactionPrefixGroupingMap(std::string_view text) {
  std::map<std::string, std::string> prefixes;
  if (text.empty()) return prefixes;
  for (const auto& [prefix, group] :
       utilstd::ConvertNewlineSeparatedStringToKeyValuePairBasedOnEqualAndComma(text)) {
    if (prefix.empty() || group.empty()) continue;
    prefixes[WithSlash(prefix)] = WithSlash(group);
  }
  return prefixes;
}

utildatatype::Set<std::string> FormStringSet(std::string_view text) {
  utildatatype::Set<std::string> set;
  if (text.empty()) return set;
  for (std::string& piece : SplitComma(text)) set.Insert(std::move(piece));
  return set;
}

void BuildIgnoreSets(ConfigInfo& config) {
  config.Http_errors_ignore_list = utilstd::ConvertCommaSeparatedStringToSet(config.Http_errors_ignore);
  config.Webtransaction_trace_input_params_ignore_list = FormStringSet(config.Webtransaction_trace_input_params_ignore);
  config.Webtransaction_trace_request_headers_ignore_list =
      FormStringSet(config.Webtransaction_trace_request_headers_ignore);
}

void BuildDerivedMembers(ConfigInfo& config) {
  BuildIgnoreSets(config);
  config.Transaction_skip_patterns_regex_list = FormTransactionSkipPatternsRegexList(config.Transaction_skip_patterns);
  config.Transaction_grouping_regex_map = FormTransactionGroupingRegexMap(config.Transaction_grouping);
  config.Transaction_prefix_grouping_map = FormTransactionPrefixGroupingMap(config.Transaction_prefix_grouping);
  config.Transaction_skip_listening_regex = FormTransactionSkipListeningRegex(config.Transaction_skip_listening);
}

}  // namespace response
