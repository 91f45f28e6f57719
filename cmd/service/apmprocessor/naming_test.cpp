/*
 * Table-driven checks of the skip and grouping rules. Each case gives the rules as configuration
 * text, which the response functions turn into expressions and prefix lists, so parsing and
 * matching are exercised together. A fresh log per case lets the test check the return value and
 * the exact line written for it.
 */
#include "cmd/service/apmprocessor/naming.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/apm/communication/response/derived.h"
#include "pkg/utiltest/capture_log.h"

namespace apmprocessor {
namespace {

// The first case matches both settings and expects only the listening line, which proves the
// order. In the third, "^/health$" and "health" both match and the earlier one is reported.
TEST(CheckAndDropTransaction, ListeningFirstThenPatternsInOrder) {
  struct Case {
    std::string name;
    std::string listening;  // transaction.skip.listening
    std::string patterns;   // transaction.skip.patterns
    bool dropped;
    std::string line;  // the INFO line written, empty: none
  };
  const Case cases[] = {
      {"/static/site.css", "*.css,*.js", "^/static", true,
       "Dropping Transaction due to match with transaction.skip.listening configuration [(.*).(css|js)$]"},
      {"/static/logo.png", "*.css,*.js", "^/other,^/static", true,
       "Dropping Transaction due to match with transaction.skip.patterns configuration [^/static]"},
      {"/health", "", "^/a,^/health$,health", true,
       "Dropping Transaction due to match with transaction.skip.patterns configuration [^/health$]"},
      {"/checkout", "*.css", "^/health$", false, ""},
      {"/checkout", "", "", false, ""},
  };
  for (const Case& c : cases) {
    utiltest::CaptureLog log;
    // Empty configuration text is a valid input here and must give rules that match nothing, as
    // the last case shows.
    const bool dropped = CheckAndDropTransaction(c.name, response::FormTransactionSkipListeningRegex(c.listening),
                                                 response::FormTransactionSkipPatternsRegexList(c.patterns), log.log());
    EXPECT_EQ(dropped, c.dropped) << c.name;
    // Flush has to run before Lines is read; the comma expression keeps the two in that order.
    auto lines = (log.Flush(), log.Lines());
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      // ASSERT rather than EXPECT, because lines[0] is read next and must exist.
      ASSERT_EQ(lines.size(), 1u) << c.name;  // later rules are not tried
      EXPECT_EQ(lines[0].level, "INFO");
      EXPECT_EQ(lines[0].message, c.line);
    }
  }
}

// The order of the lines decides between expressions, while the length decides between prefixes,
// so the prefix cases list the shorter one first.
TEST(CheckAndGroupTransaction, ExpressionsByLineThenLongestPrefix) {
  struct Case {
    std::string name;
    std::string grouping;  // transaction.grouping
    std::string prefixes;  // transaction.prefix.grouping
    std::string result;    // the name afterwards
    std::string line;      // the INFO line, empty: not grouped
  };
  const Case cases[] = {
      {"/api/users/42", "^/api/.*=grouped", "", "/grouped",
       "Grouping Transaction due to match with transaction.grouping configuration [^/api/.*]"},
      // The first line that matches wins, whatever the text order.
      {"/api/users/42", "users=/byusers\n^/api=/api", "", "/byusers",
       "Grouping Transaction due to match with transaction.grouping configuration [users]"},
      // Expressions win over prefixes.
      {"/shop/cart/7", "cart=/carts", "/shop=/store", "/carts",
       "Grouping Transaction due to match with transaction.grouping configuration [cart]"},
      {"/shop/cart/7", "", "/shop=/store", "/store/cart/7",
       "Grouping Transaction due to match with transaction.prefix.grouping configuration [/shop]"},
      // The longest prefix wins, whatever the line order.
      {"/shop/cart/7", "", "/shop=/store\n/shop/cart=/basket", "/basket/7",
       "Grouping Transaction due to match with transaction.prefix.grouping configuration [/shop/cart]"},
      // An empty group cuts the prefix off; a whole name cut leaves it empty.
      {"/old/page", "", "/old=", "/page",
       "Grouping Transaction due to match with transaction.prefix.grouping configuration [/old]"},
      {"/old", "", "/old=", "",
       "Grouping Transaction due to match with transaction.prefix.grouping configuration [/old]"},
      {"/checkout", "^/api=/api", "/shop=/store", "/checkout", ""},
  };
  for (const Case& c : cases) {
    utiltest::CaptureLog log;
    // The function edits its argument, so each case works on a copy of the constant table entry.
    std::string name = c.name;
    const bool grouped = CheckAndGroupTransaction(name, response::FormTransactionGroupingRegexMap(c.grouping),
                                                  response::FormTransactionPrefixGroupingMap(c.prefixes), log.log());
    // Whether grouping is expected follows from the log line, not from the result: "/old" is cut
    // to an empty name and still counts as grouped.
    EXPECT_EQ(grouped, !c.line.empty()) << c.name << " / " << c.grouping << " / " << c.prefixes;
    EXPECT_EQ(name, c.result) << c.name << " / " << c.grouping << " / " << c.prefixes;
    auto lines = (log.Flush(), log.Lines());
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, c.line);
    }
  }
}

}  // namespace
}  // namespace apmprocessor
