/*
 * Turns setting strings into the forms used for lookups: compiled expressions, ordered grouping
 * rules and ignore sets. BuildDerivedMembers runs the builders over one ConfigInfo, reading its
 * string members and replacing its derived ones, so it has to run again whenever a string changes.
 * The builders split their text at commas or line feeds, clean the pieces where blanks do not
 * count, and pass expressions to Compile, which reports a bad one by a null pointer.
 */
#include "internal/apm/communication/response/derived.h"

#include <algorithm>
#include <memory>
#include <string>

#include "pkg/utilstd/text.h"

namespace response {

namespace {

// Gives null for a pattern RE2 does not accept, so callers must test the result before they store
// or dereference it.
CompiledExpression Compile(const std::string& pattern) {
  RE2::Options options;
  // RE2 logs patterns it cannot parse unless told not to.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) return nullptr;
  return re;
}

// Gives one piece more than there are commas, empty ones included: "a,,b" gives "a", "" and "b",
// and an empty text gives one empty piece. Callers that want no pieces from an empty text return
// before the call.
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

// Calls fn for every line-feed-separated line of text (none for an empty text).
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  if (text.empty()) return;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    // A text that ends in a line feed has an empty last line: "a\n" calls fn with "a" and then "".
    // fn must therefore cope with empty lines.
    fn(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// An empty text would become "/", so callers for whom empty has its own meaning test for it first.
std::string WithSlash(std::string text) {
  if (!text.empty() && text.front() == '/') return text;
  return "/" + text;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    // Going on behind the inserted text keeps a replacement from being searched again. `what` must
    // not be empty, since an empty text is found at each position and the loop would not end.
    pos += with.size();
  }
}

}  // namespace

CompiledExpression FormTransactionSkipListeningRegex(std::string_view text) {
  if (text.empty()) return nullptr;
  std::string s(text);
  // "*." has to go before compiling, as a star at the start of a group has nothing to repeat and
  // RE2 refuses it. "*.css, *.js" becomes "css, js", then "css| js", then "css|js".
  ReplaceAll(s, "*.", "");
  ReplaceAll(s, ",", "|");
  s = utilstd::RemoveWhiteSpace(s);
  // The parentheses hold the alternatives together, so that "$" applies to each extension and not
  // just to the last.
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

std::vector<GroupingRule> FormTransactionGroupingRegexMap(std::string_view text) {
  std::vector<GroupingRule> rules;
  ForEachLine(text, [&](std::string_view line) {
    auto [raw_expression, raw_group] = utilstd::ReturnKeyAndValueFromString(line);
    const std::string expression = utilstd::RemoveWhiteSpace(raw_expression);
    const std::string group = utilstd::RemoveWhiteSpace(raw_group);
    // Tested before WithSlash, which would turn an empty group into "/".
    if (expression.empty() || group.empty()) return;
    for (GroupingRule& rule : rules) {
      // Compared by the pattern's text, so a repeated expression is not compiled again and its
      // rule changes group in place. The pointer is never null here because a rule is added only
      // after its expression compiled.
      if (rule.expression->pattern() == expression) {
        rule.group_name = WithSlash(group);
        return;
      }
    }
    if (CompiledExpression re = Compile(expression)) rules.push_back(GroupingRule{std::move(re), WithSlash(group)});
  });
  return rules;
}

std::vector<PrefixGroupingRule> FormTransactionPrefixGroupingMap(std::string_view text) {
  std::vector<PrefixGroupingRule> rules;
  ForEachLine(text, [&](std::string_view line) {
    auto [raw_prefixes, raw_group] = utilstd::ReturnKeyAndValueFromString(line);
    const std::string group = utilstd::RemoveWhiteSpace(raw_group);
    for (const std::string& piece : SplitComma(utilstd::RemoveWhiteSpace(raw_prefixes))) {
      if (piece.empty()) continue;
      // The slash is added before the search for an earlier rule, so "admin" and "/admin" count as
      // the same prefix.
      PrefixGroupingRule rule{WithSlash(piece), group.empty() ? std::string() : WithSlash(group)};
      auto same = std::find_if(rules.begin(), rules.end(),
                               [&](const PrefixGroupingRule& r) { return r.prefix == rule.prefix; });
      if (same != rules.end()) {
        same->group_name = std::move(rule.group_name);
      } else {
        rules.push_back(std::move(rule));
      }
    }
  });
  // The stable sort leaves prefixes of equal length in the order they were first given. Without
  // the sort a rule for "/shop" could stand before the one for "/shop/cart".
  std::stable_sort(rules.begin(), rules.end(), [](const PrefixGroupingRule& a, const PrefixGroupingRule& b) {
    return a.prefix.size() > b.prefix.size();
  });
  return rules;
}

utildatatype::Set<std::string> FormStringSet(std::string_view text) {
  utildatatype::Set<std::string> set;
  if (text.empty()) return set;
  for (std::string& piece : SplitComma(text)) set.Insert(std::move(piece));
  return set;
}

void BuildIgnoreSets(ConfigInfo& config) {
  // Error codes are kept as numbers and so need a conversion of their own; the two name lists
  // below stay text.
  config.Http_errors_ignore_list = utilstd::ConvertCommaSeparatedStringToSet(config.Http_errors_ignore);
  config.Webtransaction_trace_input_params_ignore_list = FormStringSet(config.Webtransaction_trace_input_params_ignore);
  config.Webtransaction_trace_request_headers_ignore_list =
      FormStringSet(config.Webtransaction_trace_request_headers_ignore);
}

// The steps do not depend on each other's results, as each reads its own string, so their order is
// free.
void BuildDerivedMembers(ConfigInfo& config) {
  BuildIgnoreSets(config);
  config.Transaction_skip_patterns_regex_list = FormTransactionSkipPatternsRegexList(config.Transaction_skip_patterns);
  config.Transaction_grouping_regex_map = FormTransactionGroupingRegexMap(config.Transaction_grouping);
  config.Transaction_prefix_grouping_map = FormTransactionPrefixGroupingMap(config.Transaction_prefix_grouping);
  config.Transaction_skip_listening_regex = FormTransactionSkipListeningRegex(config.Transaction_skip_listening);
}

}  // namespace response
