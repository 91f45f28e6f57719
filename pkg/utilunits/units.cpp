#include "pkg/utilunits/units.h"

#include <initializer_list>
#include <string>

#include "pkg/utilstd/unicode.h"

namespace utilunits {

namespace {

// One row of a unit table: the unit in the table's letter case and the steps
// applied to the value in order (a negative step divides by its magnitude).
struct Unit {
  std::string_view name;
  std::initializer_list<double> steps;
};

Conversion Unknown(std::string_view unit, double value) {
  return {value, utilerror::Error("unknown unit: " + std::string(unit))};
}

Conversion Apply(std::initializer_list<Unit> table, std::string_view folded, std::string_view unit, double value) {
  for (const Unit& row : table) {
    if (row.name != folded) continue;
    for (double step : row.steps) value = step < 0 ? value / -step : value * step;
    return {value, {}};
  }
  return Unknown(unit, value);
}

}  // namespace

Conversion ConvertToMilliseconds(std::string_view unit, double value) {
  // Short units fit the string's own buffer: no allocation.
  const std::string folded = utilstd::ToLower(unit);
  return Apply({{"ms", {}},
                {"us", {-1000}},
                {"\u00B5s", {-1000}},
                {"sec", {1000}},
                {"min", {1000, 60}},
                {"hr", {1000, 60, 60}},
                {"day", {1000, 60, 60, 24}}},
               folded, unit, value);
}

Conversion ConvertToBytes(std::string_view unit, double value) {
  const std::string folded = utilstd::ToUpper(unit);
  return Apply({{"B", {}},
                {"BYTES", {}},
                {"KB", {1024}},
                {"MB", {1024, 1024}},
                {"GB", {1024, 1024, 1024}},
                {"TB", {1024, 1024, 1024, 1024}}},
               folded, unit, value);
}

Conversion ConvertToNumeric(std::string_view unit, double value) {
  const std::string folded = utilstd::ToLower(unit);
  return Apply({{"", {}},
                {"hundred", {100}},
                {"thousand", {1000}},
                {"lakh", {100000}},
                {"million", {1000000}},
                {"billion", {1000000000}},
                {"trillion", {1000000000000}}},
               folded, unit, value);
}

}  // namespace utilunits
