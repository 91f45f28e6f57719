#include "pkg/utilunits/units.h"

#include <array>
#include <string>

#include "pkg/utilstd/unicode.h"

namespace utilunits {

namespace {

// One row of a unit table: the unit in the table's letter case and the steps
// applied to the value in order (a negative step divides by its magnitude;
// 0 ends the list).
struct Unit {
  std::string_view name;
  std::array<double, 4> steps;
};

constexpr Unit kTime[] = {{"ms", {}},
                          {"us", {-1000}},
                          {"\u00B5s", {-1000}},
                          {"sec", {1000}},
                          {"min", {1000, 60}},
                          {"hr", {1000, 60, 60}},
                          {"day", {1000, 60, 60, 24}}};
constexpr Unit kSize[] = {{"B", {}},
                          {"BYTES", {}},
                          {"KB", {1024}},
                          {"MB", {1024, 1024}},
                          {"GB", {1024, 1024, 1024}},
                          {"TB", {1024, 1024, 1024, 1024}}};
constexpr Unit kCount[] = {{"", {}},
                           {"hundred", {100}},
                           {"thousand", {1000}},
                           {"lakh", {100000}},
                           {"million", {1000000}},
                           {"billion", {1000000000}},
                           {"trillion", {1000000000000}}};

std::span<const Unit> Table(UnitKind kind) {
  switch (kind) {
    case UnitKind::kTime: return kTime;
    case UnitKind::kSize: return kSize;
    default: return kCount;
  }
}

// The row of `unit` after its case change, or nullptr.
const Unit* Find(UnitKind kind, std::string_view unit) {
  // Short units fit the string's own buffer: no allocation.
  const std::string folded = kind == UnitKind::kSize ? utilstd::ToUpper(unit) : utilstd::ToLower(unit);
  for (const Unit& row : Table(kind)) {
    if (row.name == folded) return &row;
  }
  return nullptr;
}

double Apply(const Unit& row, double value) {
  for (double step : row.steps) {
    if (step == 0) break;
    value = step < 0 ? value / -step : value * step;
  }
  return value;
}

utilerror::Error UnknownUnit(std::string_view unit) { return utilerror::Error("unknown unit: " + std::string(unit)); }

Conversion ConvertOne(UnitKind kind, std::string_view unit, double value) {
  const Unit* row = Find(kind, unit);
  if (row == nullptr) return {value, UnknownUnit(unit)};
  return {Apply(*row, value), {}};
}

}  // namespace

Conversion ConvertToMilliseconds(std::string_view unit, double value) {
  return ConvertOne(UnitKind::kTime, unit, value);
}

Conversion ConvertToBytes(std::string_view unit, double value) { return ConvertOne(UnitKind::kSize, unit, value); }

Conversion ConvertToNumeric(std::string_view unit, double value) {
  return ConvertOne(UnitKind::kCount, unit, value);
}

utilerror::Error ConvertValues(UnitKind kind, std::string_view unit, std::span<double> values) {
  const Unit* row = Find(kind, unit);
  if (row == nullptr) return UnknownUnit(unit);
  if (row->steps[0] == 0) return {};
  for (double& v : values) v = Apply(*row, v);
  return {};
}

}  // namespace utilunits
