#include "internal/apm/inputdata/transactiondata/databasedetails.h"

#include <algorithm>
#include <array>
#include <bit>
#include <initializer_list>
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

// ---- The common classes without their expressions ----
//
// For text of ASCII bytes only, what the "select-insert-delete", "update" and
// "call-execute" expressions capture can be read off in one pass: without
// bytes outside ASCII, case-blind matching is plain ASCII case folding, "\w"
// is [0-9A-Za-z_], "\s" is IsExpressionSpace and "." is any byte but the
// line feed.

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

constexpr bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when `text` holds `lower` (lower-case letters) at `at`, letter case
// aside.
bool HasWordAt(std::string_view text, std::size_t at, std::string_view lower) {
  if (at > text.size() || text.size() - at < lower.size()) return false;
  for (std::size_t k = 0; k < lower.size(); ++k) {
    if (AsciiLower(static_cast<unsigned char>(text[at + k])) != static_cast<unsigned char>(lower[k])) return false;
  }
  return true;
}

std::size_t SkipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && IsExpressionSpace(text[at])) ++at;
  return at;
}

// "(\s)+(`)?([\w]+)" at `at`: the word, or none. The white space run is
// taken whole (neither a back-quote nor a word byte is white space); a
// back-quote counts only when a word follows it.
std::optional<std::string_view> ObjectAfterSpace(std::string_view text, std::size_t at) {
  if (at >= text.size() || !IsExpressionSpace(text[at])) return std::nullopt;
  std::size_t start = SkipSpace(text, at);
  if (start < text.size() && text[start] == '`') ++start;
  std::size_t end = start;
  while (end < text.size() && IsWordByte(text[end])) ++end;
  if (end == start) return std::nullopt;  // "`" without a word fails the other way too
  return text.substr(start, end - start);
}

// "^(\s)*(?i)(select|insert|delete).*(\s)+(from|into)(\s)+(`)?([\w]+)(`)?.*"
// once the keyword at `keyword` matched. The greedy ".*" makes the match
// take the last place where the rest fits: a white space run that starts
// before the first line feed after the keyword (".*" stops there, "\s" does
// not), then FROM or INTO and the object.
std::optional<DatabaseDetails> ScanSelectInsertDelete(std::string_view text, std::size_t keyword) {
  const std::size_t after = keyword + 6;
  const std::size_t line_end = std::min(text.find('\n', after), text.size());
  std::optional<std::string_view> table;
  std::size_t i = after;
  while (i <= line_end && i < text.size()) {
    if (!IsExpressionSpace(text[i])) {
      ++i;
      continue;
    }
    const std::size_t run_end = SkipSpace(text, i);
    if (HasWordAt(text, run_end, "from") || HasWordAt(text, run_end, "into")) {
      if (auto object = ObjectAfterSpace(text, run_end + 4)) table = object;
    }
    i = run_end;
  }
  if (!table) return std::nullopt;
  return DatabaseDetails{std::string(text.substr(keyword, 6)), std::string(*table)};
}

constexpr bool IsScannedClass(std::string_view name) {
  return name == "select-insert-delete" || name == "update" || name == "call-execute";
}

// The answer of a class's expression by scanning, into `details`; false when
// the class has no scan (its expression decides). Only for ASCII text.
bool ScanClass(std::string_view name, std::string_view text, std::optional<DatabaseDetails>& details) {
  const std::size_t keyword = SkipSpace(text, 0);
  // "(keyword)(\s)+(`)?([\w]+)(`)?.*" for one of `keywords`.
  const auto keyword_then_object = [&](std::initializer_list<std::string_view> keywords) {
    for (std::string_view word : keywords) {
      if (!HasWordAt(text, keyword, word)) continue;
      const std::optional<std::string_view> object = ObjectAfterSpace(text, keyword + word.size());
      if (object) details.emplace(DatabaseDetails{std::string(text.substr(keyword, word.size())), std::string(*object)});
      return;
    }
  };
  details.reset();
  if (name == "select-insert-delete") {
    for (std::string_view word : {"select", "insert", "delete"}) {
      if (HasWordAt(text, keyword, word)) {
        details = ScanSelectInsertDelete(text, keyword);
        break;
      }
    }
    return true;
  }
  if (name == "update") {
    keyword_then_object({"update"});
    return true;
  }
  if (name == "call-execute") {
    keyword_then_object({"call", "execute"});
    return true;
  }
  return false;
}

}  // namespace

bool QueryNeedsExpression(std::string_view query) {
  const std::optional<std::string_view> candidate = CandidateClass(query);
  if (!candidate) return true;
  return !candidate->empty() && !(IsScannedClass(*candidate) && IsAscii(query));
}

std::optional<DatabaseDetails> ClassifyQuery(std::string_view query, const RegularExpressions& expressions) {
  const std::optional<std::string_view> candidate = CandidateClass(query);
  const bool scannable = candidate && IsAscii(query);
  for (const auto& [name, expression] : expressions.Database_operation_regexes) {
    if (candidate && name != *candidate) continue;
    if (scannable) {
      std::optional<DatabaseDetails> scanned;
      if (ScanClass(name, query, scanned)) return scanned;
    }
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
