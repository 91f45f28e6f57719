// The operation and object of a span's query (SELECT ... FROM orders gives
// "SELECT" and "orders") and the masking of the query's literals.
//
// Both are the built-in expressions' results exactly; the work is cut down
// where that is provably the same: the query's first letters pick the one
// class whose expression can match before it runs, and literals are masked
// by one pass over the text instead of two expression replacements.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/apm/inputdata/transactiondata/methodinfo.h"
#include "internal/apm/inputdata/transactiondata/normalise.h"

namespace transactiondata {

struct DatabaseDetails {
  std::string Operation;  // the leading keyword as written ("select", "CREATE")
  std::string Table;      // the object named after it, without back-quotes
};

// The capture of the first database class whose expression matches the
// query; none when no class matches (classes are anchored to different
// leading keywords, so at most one does).
std::optional<DatabaseDetails> ClassifyQuery(std::string_view query, const RegularExpressions& expressions);

// Every run of digits and every single-quoted text that ends on its own line
// (quotes included) becomes "?".
std::string ParametrizeQuery(std::string_view query, const RegularExpressions& expressions);

// Sets Dboperation and Dbtable from the span's query when a class matches;
// leaves them as they are otherwise.
void ProcessDatabaseDetails(SpanInfo& span, const RegularExpressions& expressions);

// Replaces the span's query by its parametrized form.
void ProcessSqlParametrize(SpanInfo& span, const RegularExpressions& expressions);

}  // namespace transactiondata
