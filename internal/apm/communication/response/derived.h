// The members of ConfigInfo derived from the collector's setting strings.
// Pieces that do not compile as expressions are left out without a message.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apm/communication/response/records.h"

namespace response {

// "transaction.skip.listening": none for an empty text; otherwise "*." and
// blanks removed, "," made "|", compiled as "(.*).(" + text + ")$".
// "*.css, *.js" gives "(.*).(css|js)$".
CompiledExpression FormTransactionSkipListeningRegex(std::string_view text);

// "transaction.skip.patterns": every comma-separated piece, unchanged.
std::vector<CompiledExpression> FormTransactionSkipPatternsRegexList(std::string_view text);

// "transaction.grouping": lines "expression=group" split at the last "=",
// blanks removed; the group gets a leading "/". Lines with an empty
// expression or group are skipped. Rules keep the order of their lines; an
// expression given again keeps its first place and takes the later group.
std::vector<GroupingRule> FormTransactionGroupingRegexMap(std::string_view text);

// "transaction.prefix.grouping": lines "p1,p2=group", blanks removed; each
// prefix and a non-empty group get a leading "/". An empty group stays empty
// (the prefix is cut off the name); empty prefixes are skipped. A prefix
// given again takes the later group. Longest prefix first, so the most
// specific rule is tried first.
std::vector<PrefixGroupingRule> FormTransactionPrefixGroupingMap(std::string_view text);

// Every comma-separated piece, unchanged; an empty text gives an empty set.
utildatatype::Set<std::string> FormStringSet(std::string_view text);

// Builds every derived member of `config` from its strings.
void BuildDerivedMembers(ConfigInfo& config);
// Builds only the three ignore sets (key-transaction settings).
void BuildIgnoreSets(ConfigInfo& config);

}  // namespace response
