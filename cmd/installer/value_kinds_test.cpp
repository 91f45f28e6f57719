#include "cmd/installer/value_kinds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace installer {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct IntegerCase {
  std::string text;
  int64_t value;      // recorded whatever the outcome
  std::string error;  // empty: converts
};

TEST(ParseIntegerTest, SignsBlanksHexAndLimits) {
  const IntegerCase cases[] = {
      {"20021", 20021, ""},
      {"+20021", 20021, ""},
      {"-1", -1, ""},
      {"0", 0, ""},
      {"-0", 0, ""},
      {"007", 7, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"9223372036854775808", kMax, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", kMin, "parsing \"-9223372036854775809\": value out of range"},
      {"+99999999999999999999999", kMax, "parsing \"+99999999999999999999999\": value out of range"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"+", 0, "parsing \"+\": invalid syntax"},
      {"-", 0, "parsing \"-\": invalid syntax"},
      {"+-1", 0, "parsing \"+-1\": invalid syntax"},
      {" 1", 0, "parsing \" 1\": invalid syntax"},
      {"1 ", 0, "parsing \"1 \": invalid syntax"},
      {"2 0", 0, "parsing \"2 0\": invalid syntax"},
      {"0x10", 0, "parsing \"0x10\": invalid syntax"},
      {"1e3", 0, "parsing \"1e3\": invalid syntax"},
      {"1.0", 0, "parsing \"1.0\": invalid syntax"},
      {"1_000", 0, "parsing \"1_000\": invalid syntax"},
      {"20o21", 0, "parsing \"20o21\": invalid syntax"},
      // Not a number, however long: a syntax error, not a range error.
      {"99999999999999999999x", 0, "parsing \"99999999999999999999x\": invalid syntax"},
      {"\xef\xbc\x91", 0, "parsing \"\xef\xbc\x91\": invalid syntax"},  // a full-width digit one
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE("text: [" + c.text + "]");
    Converted<int64_t> got = ParseInteger(c.text);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.err.Message(), c.error);
    EXPECT_EQ(static_cast<bool>(got.err), !c.error.empty());
  }
}

TEST(ParseIntegerTest, QuotesAValueHoldingAQuote) {
  EXPECT_EQ(ParseInteger("1\"2").err.Message(), "parsing \"1\\\"2\": invalid syntax");
}

TEST(ParseBooleanTest, TwelveSpellingsAndNearMisses) {
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(text);
    Converted<bool> got = ParseBoolean(text);
    EXPECT_TRUE(got.value);
    EXPECT_FALSE(got.err);
  }
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(text);
    Converted<bool> got = ParseBoolean(text);
    EXPECT_FALSE(got.value);
    EXPECT_FALSE(got.err);
  }
  for (const std::string text : {"", "yes", "no", "on", "TrUe", "tRUE", "fALSE", " true", "true ", "2", "-1",
                                 "01", "truee", "y"}) {
    SCOPED_TRACE("text: [" + text + "]");
    Converted<bool> got = ParseBoolean(text);
    EXPECT_FALSE(got.value);
    EXPECT_EQ(got.err.Message(), "parsing \"" + text + "\": invalid syntax");
  }
}

}  // namespace
}  // namespace installer
