/*
 * Tests one transaction name against the configured rules, either to drop it or to rewrite it in
 * place. Both functions walk their lists front to back and return at the first hit, so precedence
 * is just list order. The prefix loop does not compare lengths and relies on the order it is
 * handed.
 */
#include "cmd/service/apmprocessor/naming.h"

namespace apmprocessor {

namespace {
// The match is unanchored: "health" hits "/healthcheck" too, unless the expression itself carries
// ^ and $.
bool Matches(std::string_view name, const re2::RE2& expression) {
  return re2::RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), expression);
}
}  // namespace

bool CheckAndDropTransaction(std::string_view name, const response::CompiledExpression& listening,
                             const std::vector<response::CompiledExpression>& patterns, utillogger::Log& log) {
  // Null is tested before the dereference, so an unset expression simply matches nothing.
  if (listening && Matches(name, *listening)) {
    log.LogMessage(utillogger::INFO,
                   "Dropping Transaction due to match with transaction.skip.listening configuration [%v]",
                   listening->pattern());
    return true;
  }
  for (const response::CompiledExpression& pattern : patterns) {
    if (pattern && Matches(name, *pattern)) {
      log.LogMessage(utillogger::INFO,
                     "Dropping Transaction due to match with transaction.skip.patterns configuration [%v]",
                     pattern->pattern());
      return true;
    }
  }
  return false;
}

bool CheckAndGroupTransaction(std::string& name, const std::vector<response::GroupingRule>& grouping,
                              const std::vector<response::PrefixGroupingRule>& prefixes, utillogger::Log& log) {
  for (const response::GroupingRule& rule : grouping) {
    if (rule.expression && Matches(name, *rule.expression)) {
      log.LogMessage(utillogger::INFO, "Grouping Transaction due to match with transaction.grouping configuration [%v]",
                     rule.expression->pattern());
      // The group replaces the whole name, not just the matched part.
      name = rule.group_name;
      return true;
    }
  }
  for (const response::PrefixGroupingRule& rule : prefixes) {
    if (name.starts_with(rule.prefix)) {
      log.LogMessage(utillogger::INFO,
                     "Grouping Transaction due to match with transaction.prefix.grouping configuration [%s]",
                     rule.prefix);
      // Only the prefix is exchanged: "/shop/cart/7" with "/shop" to "/store" becomes
      // "/store/cart/7".
      name.replace(0, rule.prefix.size(), rule.group_name);
      return true;
    }
  }
  return false;
}

}  // namespace apmprocessor
