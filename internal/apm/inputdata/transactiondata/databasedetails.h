// The operation and object of a span's query (SELECT ... FROM orders gives
// "SELECT" and "orders") and the masking of the query's literals.
//
// Both are the built-in expressions' results exactly; the work is cut down
// where that is provably the same: the query's first letters pick the one
// class whose expression can match before it runs, a query of ASCII text in
// the select/insert/delete, update or call/execute class is read by one pass
// instead of its expression, and literals are masked by one pass over the
// text instead of two expression replacements.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// False when ClassifyQuery answers the query without running an expression
// (no class can match, or the class is read by a scan): a cache does not pay
// for such a query.
bool QueryNeedsExpression(std::string_view query);

// Remembers ClassifyQuery's answers by query text, for agents that send the
// same statements again and again. A text is kept from the second time it is
// seen (a small table of text hashes remembers the first time), so texts
// that never repeat cost a hash each and take no room. Bounded: an answer
// that would pass the entry or byte limit makes it forget everything first;
// queries longer than max_query_size are never kept. Thread-safe.
//
//   DatabaseDetailsCache cache(expressions);      // one per processor, say
//   method_config.Database_details_cache = &cache;
class DatabaseDetailsCache {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 4096;
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{1} << 20;
  static constexpr std::size_t kDefaultMaxQuerySize = 2048;

  explicit DatabaseDetailsCache(std::shared_ptr<const RegularExpressions> expressions,
                                std::size_t max_entries = kDefaultMaxEntries, std::size_t max_bytes = kDefaultMaxBytes,
                                std::size_t max_query_size = kDefaultMaxQuerySize);

  // The expressions its answers come from.
  const RegularExpressions& expressions() const { return *expressions_; }

  // ClassifyQuery's answer, remembered or found now.
  std::optional<DatabaseDetails> Classify(std::string_view query);

  std::size_t Size() const;
  // Estimated bytes the answers take.
  std::size_t Bytes() const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };

  const std::shared_ptr<const RegularExpressions> expressions_;
  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  const std::size_t max_query_size_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::optional<DatabaseDetails>, TextHash, std::equal_to<>> answers_;
  std::size_t bytes_ = 0;
  // Hashes of texts seen once, one slot per hash's low bits (a power of two).
  std::vector<std::size_t> seen_once_;
};

// Every run of digits and every single-quoted text that ends on its own line
// (quotes included) becomes "?".
std::string ParametrizeQuery(std::string_view query, const RegularExpressions& expressions);

// Sets Dboperation and Dbtable from the span's query when a class matches;
// leaves them as they are otherwise. The cache may be null; it is used only
// when it was made with these expressions.
void ProcessDatabaseDetails(SpanInfo& span, const RegularExpressions& expressions,
                            DatabaseDetailsCache* cache = nullptr);

// Replaces the span's query by its parametrized form.
void ProcessSqlParametrize(SpanInfo& span, const RegularExpressions& expressions);

}  // namespace transactiondata
