#include "internal/apm/inputdata/transactiondata/databasedetails.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "pkg/utilstd/unicode.h"

namespace transactiondata {

namespace {

// Which capture group of each class's expression holds the table; the
// operation keyword is group 2 in every class.
struct DatabaseClass {
  std::string_view name;
  int table_group;
};
constexpr std::array<DatabaseClass, 6> kDatabaseClasses = {{
    {"select-insert-delete", 7},
    {"update", 5},
    {"create-drop", 10},
    {"alter", 7},
    {"call-execute", 5},
    {"connect", 3},
}};
constexpr int kOperationGroup = 2;
constexpr int kMostGroups = 10;

int TableGroup(std::string_view class_name) {
  for (const DatabaseClass& c : kDatabaseClasses) {
    if (c.name == class_name) return c.table_group;
  }
  return 0;
}

std::optional<DatabaseDetails> Capture(const re2::RE2& expression, int table_group, std::string_view query) {
  if (table_group <= 0 || table_group > kMostGroups || expression.NumberOfCapturingGroups() < table_group) {
    return std::nullopt;
  }
  std::array<re2::StringPiece, kMostGroups + 1> groups;
  if (!expression.Match(re2::StringPiece(query.data(), query.size()), 0, query.size(), re2::RE2::UNANCHORED,
                        groups.data(), table_group + 1)) {
    return std::nullopt;
  }
  // A group that took no part in the match is null: the empty text.
  return DatabaseDetails{std::string(groups[kOperationGroup].data(), groups[kOperationGroup].size()),
                         std::string(groups[table_group].data(), groups[table_group].size())};
}

// What the expressions' \s matches: blank, tab, line feed, form feed and
// carriage return (not the vertical tab).
constexpr bool IsExpressionSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

constexpr unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// The class a query can belong to, from the first letters of its leading
// keyword; "" when none can match; absent when every class must be tried.
//
// Every class expression is "^(\s)*(?i)(keyword|...)...", so the keyword
// starts at the first character after the leading white space. Case-blind
// matching lets two characters outside ASCII stand for ASCII letters (U+017F
// for "s", U+212A for "k"), so a query whose first character is not ASCII
// tries every class. The second letters used here (e, r, a, o) have no such
// partner, so a byte outside ASCII there rules the class out.
std::optional<std::string_view> CandidateClass(std::string_view query) {
  std::size_t i = 0;
  while (i < query.size() && IsExpressionSpace(query[i])) ++i;
  if (i == query.size()) return std::string_view();
  const unsigned char first = static_cast<unsigned char>(query[i]);
  if (first >= 0x80) return std::nullopt;
  const unsigned char second = i + 1 < query.size() ? AsciiLower(static_cast<unsigned char>(query[i + 1])) : 0;
  switch (AsciiLower(first)) {
    case 's':  // select
    case 'i':  // insert
      return "select-insert-delete";
    case 'd':
      if (second == 'e') return "select-insert-delete";  // delete
      if (second == 'r') return "create-drop";           // drop
      return std::string_view();
    case 'u':
      return "update";
    case 'a':
      return "alter";
    case 'e':
      return "call-execute";  // execute
    case 'c':
      if (second == 'r') return "create-drop";   // create
      if (second == 'a') return "call-execute";  // call
      if (second == 'o') return "connect";
      return std::string_view();
    default:
      return std::string_view();
  }
}

// What "(\d+)" and then "'(.*?)'" replaced by "?" give, in one pass. The two
// replacements commute: a digit run never holds a quote or a line feed, so
// the quoted spans are the same whichever runs first, and inside them the
// digits vanish either way. A quoted span ends at the next quote unless a
// line feed comes first ("." stops at line feeds); an unclosed quote stays
// and the scan goes on after it. "." matches every other UTF-8 character, so
// this holds for valid UTF-8; other text takes the expressions.
void ScanLiterals(std::string_view query, std::string& out) {
  out.reserve(query.size());
  std::size_t i = 0;
  while (i < query.size()) {
    const char c = query[i];
    if (c >= '0' && c <= '9') {
      while (i < query.size() && query[i] >= '0' && query[i] <= '9') ++i;
      out.push_back('?');
      continue;
    }
    if (c == '\'') {
      std::size_t end = i + 1;
      while (end < query.size() && query[end] != '\'' && query[end] != '\n') ++end;
      if (end < query.size() && query[end] == '\'') {
        out.push_back('?');
        i = end + 1;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
}

}  // namespace

std::optional<DatabaseDetails> ClassifyQuery(std::string_view query, const RegularExpressions& expressions) {
  const std::optional<std::string_view> candidate = CandidateClass(query);
  for (const auto& [name, expression] : expressions.Database_operation_regexes) {
    if (candidate && name != *candidate) continue;
    if (auto details = Capture(*expression, TableGroup(name), query)) return details;
  }
  return std::nullopt;
}

std::string ParametrizeQuery(std::string_view query, const RegularExpressions& expressions) {
  std::string out;
  if (expressions.Sql_parametrize_regexes.size() == 2 && utilstd::IsValidUtf8(query)) {
    ScanLiterals(query, out);
    return out;
  }
  out.assign(query);
  for (const auto& expression : expressions.Sql_parametrize_regexes) re2::RE2::GlobalReplace(&out, *expression, "?");
  return out;
}

DatabaseDetailsCache::DatabaseDetailsCache(std::shared_ptr<const RegularExpressions> expressions,
                                           std::size_t max_entries, std::size_t max_bytes,
                                           std::size_t max_query_size)
    : expressions_(std::move(expressions)),
      max_entries_(max_entries),
      max_bytes_(max_bytes),
      max_query_size_(max_query_size),
      seen_once_(std::bit_ceil(std::max<std::size_t>(max_entries, 1)), 0) {}

std::optional<DatabaseDetails> DatabaseDetailsCache::Classify(std::string_view query) {
  const std::size_t hash = TextHash()(query);
  bool seen_before = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const auto it = answers_.find(query); it != answers_.end()) return it->second;
    // A hash equal by chance only lets a text in one sighting early.
    std::size_t& slot = seen_once_[hash & (seen_once_.size() - 1)];
    seen_before = slot == hash;
    slot = hash;
  }
  std::optional<DatabaseDetails> answer = ClassifyQuery(query, *expressions_);
  if (!seen_before || query.size() > max_query_size_) return answer;
  // The text, the answer's texts and the node that holds them.
  const std::size_t bytes = query.size() + (answer ? answer->Operation.size() + answer->Table.size() : 0) +
                            sizeof(std::string) + sizeof(std::optional<DatabaseDetails>) + 4 * sizeof(void*);
  if (bytes > max_bytes_ || max_entries_ == 0) return answer;
  std::lock_guard<std::mutex> lock(mu_);
  if (answers_.size() >= max_entries_ || bytes_ + bytes > max_bytes_) {
    answers_.clear();
    bytes_ = 0;
  }
  if (answers_.emplace(std::string(query), answer).second) bytes_ += bytes;
  return answer;
}

std::size_t DatabaseDetailsCache::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return answers_.size();
}

std::size_t DatabaseDetailsCache::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

void ProcessDatabaseDetails(SpanInfo& span, const RegularExpressions& expressions, DatabaseDetailsCache* cache) {
  std::optional<DatabaseDetails> details = cache != nullptr && &cache->expressions() == &expressions
                                               ? cache->Classify(*span.Query)
                                               : ClassifyQuery(*span.Query, expressions);
  if (details) {
    span.Dboperation = std::move(details->Operation);
    span.Dbtable = std::move(details->Table);
  }
}

void ProcessSqlParametrize(SpanInfo& span, const RegularExpressions& expressions) {
  span.Query = ParametrizeQuery(*span.Query, expressions);
}

}  // namespace transactiondata
