#pragma once
// The share of an original's bytes that a result saves, as every result, batch summary and history
// total reports it: one formula, so the figures of one file agree wherever they are shown.
#include <cmath>
#include <cstdint>

namespace qv {

// In percent, unrounded; 0 when nothing was saved (a result as large or larger) or the original is empty.
inline double saved_percent_exact(std::uint64_t original, std::uint64_t compressed) {
  if (original == 0 || compressed >= original) return 0.0;
  return static_cast<double>(original - compressed) / static_cast<double>(original) * 100.0;
}

// Rounded to a whole number, halves away from zero.
inline double saved_percent(std::uint64_t original, std::uint64_t compressed) {
  return std::round(saved_percent_exact(original, compressed));
}

// Rounded to tenths, halves away from zero.
inline double saved_percent_tenths(std::uint64_t original, std::uint64_t compressed) {
  if (original == 0 || compressed >= original) return 0.0;
  return std::round(static_cast<double>(original - compressed) / static_cast<double>(original) * 1000.0) / 10.0;
}

}  // namespace qv
