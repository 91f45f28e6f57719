// Conversion of a custom-metric value given in a named unit into the base unit
// of its unit type: milliseconds for time, bytes for size, plain numbers for
// count multipliers.
//
//   utilunits::Conversion c = utilunits::ConvertToMilliseconds("sec", 1.5);  // 1500
//   if (c.error) ...   // "unknown unit: <unit as passed>"; c.value is the input
//
// The unit is matched after a case change with the simple Unicode mapping per
// code point: time and count units are lower-cased ("MİN" is min, "LAKH" with
// KELVIN SIGN is lakh), size units upper-cased ("byteſ" is BYTES). "µs" is
// microseconds only with MICRO SIGN U+00B5; with Greek mu it is unknown.
//
// A factor that is a product is applied one step at a time, in the table's
// order, each step rounded to double: 1.1 "hr" is 1.1 * 1000 * 60 * 60
// = 3960000, not 1.1 * 3600000. Overflow gives infinity. An empty unit is
// unknown to time and size, and means factor 1 to counts. Stateless.
#pragma once

#include <span>
#include <string_view>

#include "pkg/utilerror/error.h"

namespace utilunits {

struct Conversion {
  double value = 0;        // the converted value; the input when the unit is unknown
  utilerror::Error error;  // "unknown unit: %s"
};

// "ms", "us", "µs", "sec", "min", "hr", "day".
Conversion ConvertToMilliseconds(std::string_view unit, double value);
// "B", "BYTES", "KB", "MB", "GB", "TB" (1024 each step).
Conversion ConvertToBytes(std::string_view unit, double value);
// "", "hundred", "thousand", "lakh", "million", "billion", "trillion".
Conversion ConvertToNumeric(std::string_view unit, double value);

// The three tables, for converting many values of one unit at once.
enum class UnitKind { kTime, kSize, kCount };

// Converts every value in place with one look-up of the unit (each value as
// the single-value function would). An unknown unit leaves the values as
// they are and returns "unknown unit: %s".
utilerror::Error ConvertValues(UnitKind kind, std::string_view unit, std::span<double> values);

}  // namespace utilunits
