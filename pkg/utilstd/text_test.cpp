#include "pkg/utilstd/text.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace utilstd {
namespace {

std::vector<int64_t> Members(const utildatatype::Set<int64_t>& set) {
  std::vector<int64_t> v = set.Snapshot();
  std::sort(v.begin(), v.end());
  return v;
}

TEST(TextTest, ConvertCommaSeparatedStringToSet) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string text;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"404, 500", {404}},  // " 500" carries a blank
      {"404,,500", {404, 500}},
      {"404,404", {404}},
      {"+5,-7,007", {-7, 5, 7}},
      {"+,-,+-5,--5,5-,1.0,0x10,1_0,1e3,abc, 1,1 ", {}},
      {"9223372036854775807,-9223372036854775808", {kMin, kMax}},
      {"9223372036854775808,-9223372036854775809,99999999999999999999", {}},
      {",", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Members(ConvertCommaSeparatedStringToSet(c.text)), c.want) << "text: " << c.text;
  }
}

TEST(TextTest, ReturnKeyAndValueFromString) {
  struct Case {
    std::string text, key, value;
  };
  const std::vector<Case> cases = {
      {"a=b=c", "a=b", "c"}, {"k=v", "k", "v"}, {"=v", "", "v"}, {"k=", "k", ""},
      {"no equal", "", ""},  {"", "", ""},       {" k = v ", " k ", " v "},
  };
  for (const Case& c : cases) {
    auto [key, value] = ReturnKeyAndValueFromString(c.text);
    EXPECT_EQ(key, c.key) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(TextTest, ConvertNewlineSeparatedStringToKeyValuePairBasedOnEqual) {
  struct Case {
    std::string text;
    StringMap want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"/shop = /store", {{"/shop", "/store"}}},
      {"a=1\nb=2\na=3", {{"a", "3"}, {"b", "2"}}},
      {"a=b\r\nc=d", {{"a", "b\r"}, {"c", "d"}}},  // a carriage return stays in the value
      {"no equal", {{"", ""}}},
      {"a=1\n", {{"a", "1"}, {"", ""}}},  // the empty last line has no "="
      {"k = v w", {{"k", "vw"}}},
      {"\tk=v", {{"\tk", "v"}}},  // only blanks are removed
      {"x=a=b", {{"x=a", "b"}}},
      {"a,b=c", {{"a,b", "c"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertNewlineSeparatedStringToKeyValuePairBasedOnEqual(c.text), c.want)
        << "text: " << c.text;
  }
}

TEST(TextTest, ConvertNewlineSeparatedStringToKeyValuePairBasedOnEqualAndComma) {
  struct Case {
    std::string text;
    StringMap want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a,b=c", {{"a", "c"}, {"b", "c"}}},
      {"x , y = 1\nz=2", {{"x", "1"}, {"y", "1"}, {"z", "2"}}},
      {"a,=c", {{"a", "c"}, {"", "c"}}},  // the empty piece gets the value too
      {"a,b=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"no equal", {{"", ""}}},
      {"a=b\r", {{"a", "b\r"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertNewlineSeparatedStringToKeyValuePairBasedOnEqualAndComma(c.text), c.want)
        << "text: " << c.text;
  }
}

TEST(TextTest, RemoveWhiteSpace) {
  EXPECT_EQ(RemoveWhiteSpace(" a b\tc\r\n "), "ab\tc\r\n");
  EXPECT_EQ(RemoveWhiteSpace("PHP-my app-host 1-8080"), "PHP-myapp-host1-8080");
  EXPECT_EQ(RemoveWhiteSpace(""), "");
  EXPECT_EQ(RemoveWhiteSpace("   "), "");
}

TEST(TextTest, HasPrefixCaseInsensitive) {
  struct Case {
    std::string text, prefix;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Hello world", "HELLO", true},
      {"He", "Hello", false},  // text shorter than the prefix
      {"hello", "", true},
      {"", "", true},
      {"", "a", false},
      {"eu.collector", "US", false},
      {"\xC3\x84PFEL", "\xC3\xA4p", true},                   // Ä
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF", true},  // ΣΟΦ / σο
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80", true},  // ПРИ / пр
      {"\xC4\xB0stanbul", "is", true},                         // İ lowers to i
      {"\xE2\x84\xAA" "elvin", "ke", true},                    // KELVIN SIGN lowers to k
      {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82", true},  // fullwidth ＡＢ
      {"\xFF" "abc", "\xEF\xBF\xBD" "A", true},  // a broken byte reads as U+FFFD
      {"stra\xC3\x9F" "e", "STRASS", false},     // no multi-letter foldings
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasPrefixCaseInsensitive(c.text, c.prefix), c.want)
        << "text: " << c.text << " prefix: " << c.prefix;
  }
}

}  // namespace
}  // namespace utilstd
