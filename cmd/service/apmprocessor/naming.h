// The instance's naming rules applied to one transaction name: skip rules
// (which drop the transaction) and grouping rules (which replace the name).
// Each writes its INFO line when a rule applies. Rules are tried in a fixed
// order: skip patterns as listed, grouping expressions in the order of their
// lines, prefixes longest first; at most one grouping rule applies and
// expressions win over prefixes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/apm/communication/response/records.h"
#include "pkg/utillogger/logger.h"

namespace apmprocessor {

// True when `name` matches `listening` (may be null) or one of `patterns`.
bool CheckAndDropTransaction(std::string_view name, const response::CompiledExpression& listening,
                             const std::vector<response::CompiledExpression>& patterns, utillogger::Log& log);

// Replaces `name` by the group of the first matching expression, or its
// beginning by the group of the longest matching prefix (an empty group cuts
// the prefix off). True when the name was replaced.
bool CheckAndGroupTransaction(std::string& name, const std::vector<response::GroupingRule>& grouping,
                              const std::vector<response::PrefixGroupingRule>& prefixes, utillogger::Log& log);

}  // namespace apmprocessor
