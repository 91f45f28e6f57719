#include "pkg/utilunits/units.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace utilunits {
namespace {

using Converter = Conversion (*)(std::string_view, double);

struct Case {
  const char* name;
  Converter convert;
  std::string unit;
  double value;
  double want;
  bool known = true;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(UnitsTest, Conversions) {
  const std::vector<Case> cases = {
      // time, lower-cased
      {"ms", ConvertToMilliseconds, "ms", 12.5, 12.5},
      {"us divides", ConvertToMilliseconds, "us", 1500, 1.5},
      {"micro sign", ConvertToMilliseconds, "\u00B5s", 2500, 2.5},
      {"micro sign capital S", ConvertToMilliseconds, "\u00B5S", 2500, 2.5},
      {"Greek mu is unknown", ConvertToMilliseconds, "\u03BCs", 2500, 2500, false},
      {"sec", ConvertToMilliseconds, "sec", 2, 2000},
      {"Sec", ConvertToMilliseconds, "Sec", 2, 2000},
      {"SEC", ConvertToMilliseconds, "SEC", 2, 2000},
      {"min", ConvertToMilliseconds, "min", 2, 120000},
      {"capital I with dot lower-cases to i", ConvertToMilliseconds, "M\u0130N", 1, 60000},
      {"hr", ConvertToMilliseconds, "hr", 1.5, 5400000},
      {"hr step by step, not one factor", ConvertToMilliseconds, "hr", 1.1, 3960000},
      {"hr 2.3", ConvertToMilliseconds, "hr", 2.3, 8280000},
      {"day 0.7", ConvertToMilliseconds, "day", 0.7, 60480000},
      {"seconds unknown", ConvertToMilliseconds, "seconds", 7, 7, false},
      {"h unknown", ConvertToMilliseconds, "h", 7, 7, false},
      {"hour unknown", ConvertToMilliseconds, "hour", 7, 7, false},
      {"empty is no time unit", ConvertToMilliseconds, "", 7, 7, false},
      // size, upper-cased
      {"B", ConvertToBytes, "B", 3, 3},
      {"b", ConvertToBytes, "b", 3, 3},
      {"bytes", ConvertToBytes, "bytes", 3, 3},
      {"long s upper-cases to S", ConvertToBytes, "BYTE\u017F", 3, 3},
      {"kb", ConvertToBytes, "kb", 2, 2048},
      {"Kb", ConvertToBytes, "Kb", 2, 2048},
      {"KB", ConvertToBytes, "KB", 2, 2048},
      {"MB", ConvertToBytes, "MB", 1, 1048576},
      {"GB", ConvertToBytes, "GB", 1, 1073741824},
      {"TB", ConvertToBytes, "TB", 1, 1099511627776},
      {"TB overflow", ConvertToBytes, "TB", 1e308, kInf},
      {"KiB unknown", ConvertToBytes, "KiB", 2, 2, false},
      {"empty is no size unit", ConvertToBytes, "", 2, 2, false},
      // count multipliers, lower-cased
      {"empty is factor 1", ConvertToNumeric, "", 4, 4},
      {"hundred", ConvertToNumeric, "hundred", 4, 400},
      {"Thousand", ConvertToNumeric, "Thousand", 4, 4000},
      {"lakh", ConvertToNumeric, "lakh", 2, 200000},
      {"KELVIN SIGN lower-cases to k", ConvertToNumeric, "LA\u212AH", 2, 200000},
      {"million", ConvertToNumeric, "MILLION", 2, 2000000},
      {"billion", ConvertToNumeric, "billion", 2, 2000000000},
      {"trillion", ConvertToNumeric, "trillion", 2, 2000000000000},
      {"k unknown", ConvertToNumeric, "k", 4, 4, false},
  };
  for (const Case& c : cases) {
    const Conversion got = c.convert(c.unit, c.value);
    EXPECT_EQ(got.value, c.want) << c.name;  // exact: the steps are fixed
    if (c.known) {
      EXPECT_FALSE(got.error) << c.name << ": " << got.error.Message();
    } else {
      EXPECT_EQ(got.error.Message(), "unknown unit: " + c.unit) << c.name;
    }
  }
}

TEST(UnitsTest, ManyValuesAtOnceAsOneByOne) {
  const std::vector<double> input = {1.1, 2.3, 0.7, -4, 1e308};
  struct BatchCase {
    UnitKind kind;
    Converter one;
    std::string unit;
  };
  const std::vector<BatchCase> cases = {{UnitKind::kTime, ConvertToMilliseconds, "HR"},
                                   {UnitKind::kTime, ConvertToMilliseconds, "us"},
                                   {UnitKind::kTime, ConvertToMilliseconds, "ms"},
                                   {UnitKind::kSize, ConvertToBytes, "tb"},
                                   {UnitKind::kCount, ConvertToNumeric, "Lakh"},
                                   {UnitKind::kCount, ConvertToNumeric, ""},
                                   {UnitKind::kTime, ConvertToMilliseconds, "hour"}};
  for (const BatchCase& c : cases) {
    std::vector<double> values = input;
    const utilerror::Error err = ConvertValues(c.kind, c.unit, values);
    for (std::size_t i = 0; i < input.size(); ++i) {
      const Conversion want = c.one(c.unit, input[i]);
      EXPECT_EQ(values[i], want.value) << c.unit << " " << input[i];
      EXPECT_EQ(err.Message(), want.error.Message()) << c.unit;
    }
  }
}

TEST(UnitsTest, NotANumberPassesThrough) {
  EXPECT_TRUE(std::isnan(ConvertToMilliseconds("sec", std::nan("")).value));
  EXPECT_EQ(ConvertToBytes("KB", -kInf).value, -kInf);
}

}  // namespace
}  // namespace utilunits
