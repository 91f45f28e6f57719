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
// expression or group are skipped.
std::map<std::string, GroupingRule> FormTransactionGroupingRegexMap(std::string_view text);

// "transaction.prefix.grouping": lines "p1,p2=group"; each prefix and the
// group get a leading "/". Empty prefixes and empty groups are skipped.
std::map<std::string, std::string> FormTransactionPrefixGroupingMap(std::string_view text);

// Every comma-separated piece, unchanged; an empty text gives an empty set.
utildatatype::Set<std::string> FormStringSet(std::string_view text);

// Builds every derived member of `config` from its strings.
void BuildDerivedMembers(ConfigInfo& config);
// Builds only the three ignore sets (key-transaction settings).
void BuildIgnoreSets(ConfigInfo& config);

}  // namespace response
