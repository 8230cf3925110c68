/*
 * Renders a byte count in decimal units: a plain integer up to 999, two decimals above.
 */
#include "quarrix/src/error/byte_count_text.hpp"

#include <cstdio>

namespace quarrix {

std::string format_byte_count(std::uint64_t bytes) {
  if (bytes <= 999) return std::to_string(bytes) + " B";
  struct Unit {
    std::uint64_t above;
    double divisor;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {999'999'999'999'999ULL, 1e15, "PB"},
      {999'999'999'999ULL, 1e12, "TB"},
      {999'999'999ULL, 1e9, "GB"},
      {999'999ULL, 1e6, "MB"},
      {999ULL, 1e3, "KB"},
  };
  // Largest unit first, so the first match wins: 1,500,000 is not above the PB, TB or GB bounds
  // and gives "1.50 MB".
  for (const Unit& unit : kUnits) {
    if (bytes > unit.above) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f %s", static_cast<double>(bytes) / unit.divisor, unit.name);
      return buf;
    }
  }
  return std::to_string(bytes) + " B";
}

}  // namespace quarrix
