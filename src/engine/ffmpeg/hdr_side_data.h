#pragma once
// The mastering display and light levels a high dynamic range picture is described with: read
// from a source's first frame, and handed to an encoder that writes them as its own parameters.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace qv {

// Each part absent when the source carries none.
struct HdrSideData {
  std::optional<std::array<double, 8>> primaries;                      // red, green, blue, white point: x then y
  std::optional<std::pair<double, double>> luminance;                  // the display's least and most, cd/m2
  std::optional<std::pair<std::uint32_t, std::uint32_t>> light_level;  // MaxCLL, MaxFALL
  bool empty() const { return !primaries && !luminance && !light_level; }
};

}  // namespace qv
