/*
 * Runs one table of size pairs through the unrounded, whole and tenths forms of the saved
 * percentage, so that each row shows how the three relate.
 */
#include "core/saved_percent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qv {
namespace {

TEST(SavedPercent, RoundingTable) {
  // The largest 64-bit size checks that neither the subtraction nor the scaling to percent
  // overflows.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t original, compressed;
    double exact, whole, tenths;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0},                                            // nothing to save
      {0, 10, 0, 0, 0},                                           // an empty original
      {100, 100, 0, 0, 0},                                        // equal sizes
      {100, 250, 0, 0, 0},                                        // larger
      {100, 55, 45, 45, 45},                                      //
      {100, 0, 100, 100, 100},                                    // nothing left
      {200, 1, 99.5, 100, 99.5},                                  // halves round away from zero
      {1000, 996, 0.4, 0, 0.4},                                   //
      {2000, 1999, 0.05, 0, 0.1},                                 // a half tenth rounds up
      {8, 1, 87.5, 88, 87.5},                                     //
      {3, 1, 200.0 / 3.0, 67, 66.7},                              //
      {kMax, kMax - 1, 100.0 / static_cast<double>(kMax), 0, 0},  // too small a share to show
      {kMax, 1, 100, 100, 100},                                   //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.original << " -> " << c.compressed);
    // The exact share is a quotient, so a few units in the last place are allowed.
    EXPECT_DOUBLE_EQ(saved_percent_exact(c.original, c.compressed), c.exact);
    // Rounded results must equal the literal: 3 -> 1 saves 66.66..., which gives 67 here and 66.7
    // in tenths.
    EXPECT_EQ(saved_percent(c.original, c.compressed), c.whole);
    EXPECT_EQ(saved_percent_tenths(c.original, c.compressed), c.tenths);
  }
}

}  // namespace
}  // namespace qv
