/*
 * Checks query classification, literal masking and the cache of answers, first on fixed queries
 * and then on random ones. The random tests compare ClassifyQuery and ParametrizeQuery with a
 * plain reference that runs the regular expressions themselves, so a shortcut that drifts from
 * them shows up as a difference. The texts come from two generators, one rich in non-ASCII
 * look-alikes and one of ASCII only, driven by engines with fixed seeds. Several loops end with a
 * count that fails when the texts stop reaching the classes. The cache is held against direct
 * classification, within its bounds, from several threads and through a span.
 */
#include "internal/apm/inputdata/transactiondata/databasedetails.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/apm/inputdata/transactiondata/expressions_testing.h"

namespace transactiondata {
namespace {

class DatabaseDetailsTest : public testing::Test {
 protected:
  // Compiled anew for each test, since googletest builds a fresh fixture object per test. Shared
  // ownership lets a cache made in a test hold the same object, not merely equal patterns.
  std::shared_ptr<const RegularExpressions> expressions_ = CompileExpressions();
};

TEST_F(DatabaseDetailsTest, EveryClassGivesItsOperationAndTable) {
  struct Case {
    const char* query;
    const char* operation;
    const char* table;
  };
  // The last case pins a match whose table is empty: "connect-" still has a value, unlike a query
  // of no class.
  const Case cases[] = {
      {"SELECT id, total FROM orders WHERE customer_id = 42", "SELECT", "orders"},
      {"select * from `order_items` where id=1", "select", "order_items"},
      {"  \t\nSelect a FROM t1", "Select", "t1"},
      {"SELECT a\nFROM t", "SELECT", "t"},  // "." stops at the line end, white space does not
      // The greedy ".*" lets the last FROM win.
      {"SELECT a FROM t1 WHERE b IN (SELECT c FROM t2)", "SELECT", "t2"},
      {"SELECT a FROM t1 UNION SELECT b FROM t2 x", "SELECT", "t2"},
      {"INSERT INTO customers (name) VALUES ('x')", "INSERT", "customers"},
      {"insert into `log` values (1)", "insert", "log"},
      {"DELETE FROM sessions WHERE expired = 1", "DELETE", "sessions"},
      {"UPDATE accounts SET balance = 0", "UPDATE", "accounts"},
      {"update `stock` set n = n - 1", "update", "stock"},
      {"CREATE TABLE invoices (id int)", "CREATE", "invoices"},
      {"CREATE TABLE IF NOT EXISTS `invoices` (id int)", "CREATE", "invoices"},
      {"drop table if exists old_data", "drop", "old_data"},
      {"CREATE PROCEDURE refresh_totals()", "CREATE", "refresh_totals"},
      {"DROP DATABASE shop2", "DROP", "shop2"},
      {"CREATE KEYSPACE metrics WITH replication", "CREATE", "metrics"},
      {"ALTER TABLE users ADD COLUMN age int", "ALTER", "users"},
      {"alter table `users` drop column age", "alter", "users"},
      {"CALL recalculate(7)", "CALL", "recalculate"},
      {"EXECUTE `report_daily`", "EXECUTE", "report_daily"},
      {"CONNECT - shop@db1", "CONNECT", "shop@db1"},
      {"connect-", "connect", ""},
  };
  for (const Case& c : cases) {
    const auto details = ClassifyQuery(c.query, *expressions_);
    // Must stop the test here, as the lines below dereference the optional.
    ASSERT_TRUE(details.has_value()) << c.query;
    EXPECT_EQ(details->Operation, c.operation) << c.query;
    EXPECT_EQ(details->Table, c.table) << c.query;
  }
}

TEST_F(DatabaseDetailsTest, QueriesOfNoClassGiveNothing) {
  // Near misses: a keyword without its object, a line end between the keyword and FROM that "."
  // cannot cross, objects no class knows (INDEX, USER), a word before the keyword, and a vertical
  // tab, which RE2's \s does not include.
  for (const char* query : {"", "   ", "SHOW TABLES", "SELECT 1", "SELECT a FROM", "SELECT a,\nb FROM t",
                            "CREATE INDEX i ON t (a)", "ALTER USER bob", "UPDATE", "x SELECT a FROM t",
                            "\vSELECT a FROM t", "desc t", "comment on t"}) {
    EXPECT_FALSE(ClassifyQuery(query, *expressions_).has_value()) << testing::PrintToString(query);
  }
}

TEST_F(DatabaseDetailsTest, ParametrizingMasksDigitRunsAndQuotedTexts) {
  struct Case {
    const char* query;
    const char* parametrized;
  };
  const Case cases[] = {
      {"SELECT * FROM t1 WHERE id=42 AND name='x'", "SELECT * FROM t? WHERE id=? AND name=?"},
      {"INSERT INTO t VALUES ('it''s', 3.14, '')", "INSERT INTO t VALUES (??, ?.?, ?)"},
      {"WHERE a = 'no end", "WHERE a = 'no end"},
      {"WHERE a = 'line\nbreak' AND b = 7", "WHERE a = 'line\nbreak' AND b = ?"},
      {"'1'\n'2", "?\n'?"},
      {"'caf\xc3\xa9 9'", "?"},
      {"no literals", "no literals"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParametrizeQuery(c.query, *expressions_), c.parametrized) << testing::PrintToString(c.query);
  }
}

TEST_F(DatabaseDetailsTest, SpanKeepsTheTableAsQueriedAndTheQueryLosesItsLiterals) {
  SpanInfo span;
  span.Query = "SELECT * FROM t1 WHERE id=42 AND name='x'";
  // Details are taken before masking: the other way round t1 would already be "t?" and its digit
  // lost to Dbtable.
  ProcessDatabaseDetails(span, *expressions_);
  ProcessSqlParametrize(span, *expressions_);
  EXPECT_EQ(*span.Dboperation, "SELECT");
  EXPECT_EQ(*span.Dbtable, "t1");
  EXPECT_EQ(*span.Query, "SELECT * FROM t? WHERE id=? AND name=?");

  SpanInfo unknown;
  unknown.Query = "SHOW TABLES";
  ProcessDatabaseDetails(unknown, *expressions_);
  EXPECT_EQ(*unknown.Dboperation, "");
  EXPECT_EQ(*unknown.Dbtable, "");
}

bool SameAnswer(const std::optional<DatabaseDetails>& a, const std::optional<DatabaseDetails>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Past the check above both are filled or both are empty, so testing a alone guards both
  // dereferences.
  return !a || (a->Operation == b->Operation && a->Table == b->Table);
}

// What the expressions alone give: every class tried in order, the first
// match's groups taken.
std::optional<DatabaseDetails> ClassifyWithEveryExpression(std::string_view query,
                                                           const RegularExpressions& expressions,
                                                           std::set<std::string>& classes_seen) {
  // The capture group that holds the table in each class; the operation is group 2 in all of them.
  // A class added to the expressions without an entry here makes at() throw.
  const std::map<std::string, int> table_groups = {{"select-insert-delete", 7}, {"update", 5}, {"create-drop", 10},
                                                   {"alter", 7},  {"call-execute", 5}, {"connect", 3}};
  for (const auto& [name, expression] : expressions.Database_operation_regexes) {
    const int table = table_groups.at(name);
    // Group 0 is the whole match and the highest table group is 10, so 11 slots are needed. A
    // class with a higher group needs a larger array.
    std::array<re2::StringPiece, 11> groups;
    // Asking for table + 1 groups fills 0 up to the table's own, for example 0 to 3 for "connect".
    // The pieces point into the query, so they are copied into strings before returning.
    if (expression->Match(re2::StringPiece(query.data(), query.size()), 0, query.size(), re2::RE2::UNANCHORED,
                          groups.data(), table + 1)) {
      classes_seen.insert(name);
      return DatabaseDetails{std::string(groups[2].data(), groups[2].size()),
                             std::string(groups[table].data(), groups[table].size())};
    }
  }
  return std::nullopt;
}

// Leading white space, a keyword (or its first letters, or a look-alike),
// then words, keywords and awkward pieces: most texts come close to a class.
std::string RandomQuery(std::mt19937& rng) {
  // Repeated entries weigh the draw: three of nine leads are empty. The vertical tab and the UTF-8
  // no-break space look like white space but are outside RE2's \s.
  static const std::vector<std::string_view> leads = {"", "", "", " ", "\t", "\n ", "\v", "\r\n", "\xc2\xa0"};
  // The bytes c5 bf are the long s and e2 84 aa the Kelvin sign, which case-insensitive matching
  // folds to s and k. Literals are split after such bytes because a following "e" would be read as
  // one more hex digit.
  static const std::vector<std::string_view> keywords = {
      "select", "SELECT", "sElect", "\xc5\xbf" "elect", "in\xc5\xbf" "ert", "insert", "INSERT", "delete", "DELETE",
      "update", "UPDATE", "create", "Create", "drop", "DROP", "alter", "ALTER", "alteralter", "call", "CALL",
      "execute", "connect", "CONNECT", "de", "dr", "cr", "ca", "co", "ex", "se", "in", "up", "al", "x", "\xe2\x84\xaa",
      "d\xc3\xa9", "c\xc3\xa9", "select", "insert", "delete", "update", "create", "drop", "alter", "call",
      "execute", "connect", "SELECT", "INSERT", "DELETE", "UPDATE", "CREATE", "DROP", "ALTER", "CALL", "EXECUTE"};
  static const std::vector<std::string_view> separators = {" ", " ", " ", " ", "  ", "\t", "\n", "", "\v", " - "};
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> pieces = AwkwardPieces();
    for (std::string_view word : {"from", "FROM", "fRoM", "into", "INTO", "table", "TABLE", "procedure", "database",
                                  "keyspace", "IF NOT EXISTS", "if exists", "IF", "t1", "orders", "`", "`t`", "`t",
                                  "-", "\xe2\x84\xaa" "eyspace", "select", "x", "a1", "from", "into", "table"}) {
      pieces.push_back(word);
    }
    return pieces;
  }();
  std::string query = RandomText(rng, leads, 1) + RandomText(rng, keywords, 1);
  // Zero rounds are possible, leaving a keyword with nothing after it.
  for (int n = std::uniform_int_distribution<int>(0, 6)(rng); n > 0; --n) {
    query += RandomText(rng, separators, 1) + RandomText(rng, words, 2);
  }
  return query;
}

TEST_F(DatabaseDetailsTest, ClassifyingGivesWhatTryingEveryExpressionGives) {
  std::mt19937 rng(5021);
  std::set<std::string> classes_seen;
  for (int i = 0; i < 60000; ++i) {
    const std::string query = RandomQuery(rng);
    const auto want = ClassifyWithEveryExpression(query, *expressions_, classes_seen);
    const auto got = ClassifyQuery(query, *expressions_);
    ASSERT_EQ(got.has_value(), want.has_value()) << testing::PrintToString(query);
    // Neither side has an answer here, so there is nothing to dereference.
    if (!want) continue;
    ASSERT_EQ(got->Operation, want->Operation) << testing::PrintToString(query);
    ASSERT_EQ(got->Table, want->Table) << testing::PrintToString(query);
  }
  EXPECT_EQ(classes_seen.size(), expressions_->Database_operation_regexes.size());  // every class was reached
}

// ASCII text around the keywords read without their expressions: white
// space of every kind and line ends between and inside the parts, FROM and
// INTO more than once, back-quotes with and without a word.
std::string RandomAsciiQuery(std::mt19937& rng) {
  static const std::vector<std::string_view> leads = {"", "", " ", "\t", "\n", " \r\n ", "\f", "\v"};
  // Holds longer words that begin with a keyword (selected, updates), cut-off ones (exec, sel),
  // and keywords of the classes still read by their expressions.
  static const std::vector<std::string_view> keywords = {
      "select", "SELECT", "Select", "selected", "insert", "INSERT", "delete", "Delete", "update", "UPDATE",
      "updates", "call", "CALL", "execute", "Execute", "exec", "sel", "create", "drop", "alter", "connect"};
  static const std::vector<std::string_view> separators = {" ", " ", " ", " ", "  ", "\t", "\n", "\r", "\f",
                                                           "\v", "", ",", " \n "};
  // "fromage" and "intot" begin like FROM and INTO without being them. The NUL is given an
  // explicit length, as a view made from the bare literal would be empty.
  static const std::vector<std::string_view> words = {
      "from", "FROM", "From", "into", "INTO", "fromage", "intot", "t1", "orders", "order_items", "`t`", "`t",
      "`", "``", "`9x`", "_", "a.b", "*", "(", ")", "'x y'", "=", "42", "select", "from", "into", "table",
      std::string_view("\0", 1)};
  // Draws exactly one piece. The list must not be empty, since size() - 1 would wrap round.
  const auto one = [&rng](const std::vector<std::string_view>& pieces) {
    return pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
  };
  std::string query = RandomText(rng, leads, 2);
  query += one(keywords);
  for (int n = std::uniform_int_distribution<int>(0, 8)(rng); n > 0; --n) {
    query += one(separators);
    query += one(words);
  }
  return query;
}

TEST_F(DatabaseDetailsTest, ReadingAsciiQueriesGivesWhatTheExpressionsGive) {
  std::mt19937 rng(1207);
  std::set<std::string> classes_seen;
  int matched = 0;
  for (int i = 0; i < 60000; ++i) {
    const std::string query = RandomAsciiQuery(rng);
    const auto want = ClassifyWithEveryExpression(query, *expressions_, classes_seen);
    const auto got = ClassifyQuery(query, *expressions_);
    ASSERT_TRUE(SameAnswer(got, want)) << testing::PrintToString(query) << " gave "
                                       << (got ? got->Operation + " " + got->Table : "nothing");
    // Counted so that agreement on "nothing" alone cannot pass the test.
    matched += want.has_value() ? 1 : 0;
  }
  EXPECT_GT(matched, 10000);  // the texts reach the classes often
  for (const char* name : {"select-insert-delete", "update", "call-execute"}) EXPECT_TRUE(classes_seen.count(name));
}

// A query said to need no expression gets the same answer from classes
// whose expressions never match.
TEST_F(DatabaseDetailsTest, QueriesThatNeedNoExpressionAreAnsweredWithoutOne) {
  RegularExpressions blind;
  for (const auto& [name, expression] : expressions_->Database_operation_regexes) {
    // "$x^" wants an x after the end of the text and before its start, so it matches no text. The
    // class names stay the same.
    blind.Database_operation_regexes.emplace_back(name, std::make_unique<const re2::RE2>("$x^"));
  }
  std::mt19937 rng(31);
  int without = 0;
  for (int i = 0; i < 40000; ++i) {
    const std::string query = i % 2 == 0 ? RandomQuery(rng) : RandomAsciiQuery(rng);
    if (QueryNeedsExpression(query)) continue;
    ++without;
    // Had ClassifyQuery consulted an expression for this query, the blind set would give nothing
    // where the real one finds a class.
    ASSERT_TRUE(SameAnswer(ClassifyQuery(query, blind), ClassifyQuery(query, *expressions_)))
        << testing::PrintToString(query);
  }
  EXPECT_GT(without, 10000);
  // The opposite direction, so that a QueryNeedsExpression that returned false for everything
  // would fail. The last two are select queries, but not ASCII.
  for (const char* query : {"CREATE TABLE t (a int)", "ALTER TABLE t", "CONNECT - x", "DROP TABLE t",
                            "\xc5\xbf" "elect a from t", "SELECT a FROM caf\xc3\xa9"}) {
    EXPECT_TRUE(QueryNeedsExpression(query)) << query;
  }
}

TEST_F(DatabaseDetailsTest, ParametrizingGivesWhatBothExpressionsGive) {
  std::mt19937 rng(7);
  for (int i = 0; i < 30000; ++i) {
    const std::string query = RandomQuery(rng);
    std::string want = query;
    // Applied in their listed order, each working on the text the one before has left.
    for (const auto& expression : expressions_->Sql_parametrize_regexes) {
      re2::RE2::GlobalReplace(&want, *expression, "?");
    }
    ASSERT_EQ(ParametrizeQuery(query, *expressions_), want) << testing::PrintToString(query);
  }
}

TEST_F(DatabaseDetailsTest, CacheAnswersAsClassifyingDoesWithinItsBounds) {
  std::mt19937 rng(99);
  std::vector<std::string> pool;
  // About 300 texts against 64 entries, so the cache cannot hold them all, and 5000 draws repeat
  // each text some 16 times on average, enough to get past the first sight.
  for (int i = 0; i < 300; ++i) pool.push_back(RandomQuery(rng));
  pool.push_back("SELECT id FROM orders WHERE id = 1");
  constexpr std::size_t kEntries = 64;
  constexpr std::size_t kBytes = 8192;
  DatabaseDetailsCache cache(expressions_, kEntries, kBytes, 100);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::size_t most = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string& query = pool[pick(rng)];
    ASSERT_TRUE(SameAnswer(cache.Classify(query), ClassifyQuery(query, *expressions_)))
        << testing::PrintToString(query);
    ASSERT_LE(cache.Size(), kEntries);
    ASSERT_LE(cache.Bytes(), kBytes);
    most = std::max(most, cache.Size());
  }
  EXPECT_GT(most, 1u);  // answers were kept, and so served

  DatabaseDetailsCache small(expressions_, 4, kBytes, 100);
  // 128 characters in all, over the limit of 100 given to this cache.
  const std::string long_query = "SELECT a FROM t WHERE b = '" + std::string(100, 'x') + "'";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(small.Classify(long_query)->Table, "t");
  EXPECT_EQ(small.Size(), 0u);  // longer than the query limit
  EXPECT_EQ(small.Classify("UPDATE a SET x=1")->Table, "a");
  EXPECT_EQ(small.Size(), 0u);  // seen once
  // The two calls come back to back, so no other text can take the slot of the first one's hash in
  // between. Four kept answers fill the cache exactly.
  for (const char* query : {"UPDATE a SET x=1", "UPDATE b SET x=1", "UPDATE c SET x=1", "UPDATE d SET x=1"}) {
    small.Classify(query);
    small.Classify(query);
  }
  EXPECT_EQ(small.Size(), 4u);
  // A first sight only notes the hash; the call below would add the fifth answer and so triggers
  // the clearing.
  small.Classify("UPDATE e SET x=1");
  EXPECT_EQ(small.Classify("UPDATE e SET x=1")->Table, "e");
  EXPECT_EQ(small.Size(), 1u);  // full: forgot everything, then kept the new one
}

TEST_F(DatabaseDetailsTest, CacheServesSeveralThreads) {
  std::mt19937 rng(3);
  std::vector<std::string> pool;
  std::vector<std::optional<DatabaseDetails>> answers;
  for (int i = 0; i < 50; ++i) {
    pool.push_back(RandomQuery(rng));
    // Worked out before any thread starts and only read afterwards, so the threads share these
    // without a lock.
    answers.push_back(ClassifyQuery(pool.back(), *expressions_));
  }
  // Fewer entries than texts, so answers can be dropped while other threads are asking.
  DatabaseDetailsCache cache(expressions_, 32);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 50 share no factor, so a thread visits all 50 texts in every 50 steps, 40 times
        // over; t shifts the start. For t = 1 the order is 1, 8, 15 and so on, reaching 0 at i =
        // 7.
        const std::size_t k = static_cast<std::size_t>(i * 7 + t) % pool.size();
        if (!SameAnswer(cache.Classify(pool[k]), answers[k])) ++wrong;
      }
    });
  }
  // Needed before reading the count and before the cache goes; destroying a thread not yet joined
  // would end the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(DatabaseDetailsTest, SpanUsesOnlyACacheOfTheSameExpressions) {
  DatabaseDetailsCache same(expressions_);
  // Compiled separately: the same patterns in a different object, which must not count as the same
  // expressions.
  DatabaseDetailsCache other(CompileExpressions());
  for (DatabaseDetailsCache* cache : {&same, &other}) {
    // Two rounds, because an answer is kept only from the second sight of its text.
    for (int i = 0; i < 2; ++i) {
      SpanInfo span;
      span.Query = "DELETE FROM carts WHERE id = 3";
      ProcessDatabaseDetails(span, *expressions_, cache);
      EXPECT_EQ(*span.Dboperation, "DELETE");
      EXPECT_EQ(*span.Dbtable, "carts");
    }
  }
  // One kept answer shows the span went through this cache; zero in the other shows it was passed
  // over, while the span's fields came out the same.
  EXPECT_EQ(same.Size(), 1u);
  EXPECT_EQ(other.Size(), 0u);
}

}  // namespace
}  // namespace transactiondata
