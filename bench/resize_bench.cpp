// Our resizer against stb_image_resize (triangle filter, premultiplied alpha,
// linear colour) on the same pixels. Prints both times and their ratio.
// Usage: resize_bench [repeats] [case name filter]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

#include "engine/resize/resize.h"

namespace {

// The generator is seeded with a constant, so a given size yields the same pixels on each call and
// runs stay comparable. Alpha is 255 throughout.
qv::DecodedImage photo_like(std::uint32_t w, std::uint32_t h) {
  qv::DecodedImage img;
  img.width = w;
  img.height = h;
  img.color = qv::ColorType::RGBA8;
  img.data.resize(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.data.data() + (static_cast<size_t>(y) * w + x) * 4;
      // The sum can pass 255 and wraps in the cast: at x = 3999, w = 4000 the ramp gives 254, and
      // noise of 15 makes 269, stored as 13. Bright edges therefore hold hard jumps.
      p[0] = static_cast<std::uint8_t>(x * 255 / w + rng() % 16);
      p[1] = static_cast<std::uint8_t>(y * 255 / h + rng() % 16);
      p[2] = static_cast<std::uint8_t>((x + y) & 255);
      p[3] = 255;
    }
  return img;
}

// Mostly transparent: an opaque disc on a clear background, as in a logo.
qv::DecodedImage logo_like(std::uint32_t w, std::uint32_t h) {
  qv::DecodedImage img = photo_like(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const double dx = x - w / 2.0, dy = y - h / 2.0;
      // The radius is a quarter of the height, 750 pixels for 4000x3000. Only alpha changes: clear
      // pixels keep their colours, which alpha weighting must keep out of the disc's edge.
      img.data[(static_cast<size_t>(y) * w + x) * 4 + 3] = dx * dx + dy * dy < (h / 4.0) * (h / 4.0) ? 255 : 0;
    }
  return img;
}

// Needs repeats >= 1, since an empty list has no middle element; main clamps the value. An even
// count takes the upper middle, so 4 runs give the third fastest.
double median_ms(int repeats, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < repeats; ++i) {
    auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi returns 0 for text that is not a number, which becomes one repeat.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  struct Case {
    const char* name;
    std::uint32_t w, h, W, H;
    bool logo = false;
  } cases[] = {
      {"shrink 4000x3000 -> 800x600", 4000, 3000, 800, 600},
      {"shrink 4000x3000 -> 2000x1500", 4000, 3000, 2000, 1500},
      {"grow 1000x750 -> 2500x1875", 1000, 750, 2500, 1875},
      {"logo shrink 4000x3000 -> 800x600", 4000, 3000, 800, 600, true},
      {"logo grow 1000x750 -> 2500x1875", 1000, 750, 2500, 1875, true},
  };
  std::printf("%-34s %12s %12s %8s\n", "case", "ours ms", "stb ms", "ratio");
  const std::string filter = argc > 2 ? argv[2] : "";
  for (const auto& c : cases) {
    // An empty filter is found at position 0, so each case runs; "logo" picks the last two.
    if (std::string(c.name).find(filter) == std::string::npos) continue;
    const qv::DecodedImage src = c.logo ? logo_like(c.w, c.h) : photo_like(c.w, c.h);
    // Takes a byte from each result and is tested after the printout, so the optimiser can't
    // discard the timed work.
    std::size_t sink = 0;
    const double ours = median_ms(repeats, [&] { sink += qv::resize_image(src, c.W, c.H).data[0]; });
    const double stb = median_ms(repeats, [&] {
      // Both sides allocate the image they answer.
      std::vector<std::uint8_t> ref(static_cast<size_t>(c.W) * c.H * 4);
      // Strides of 0 mean tightly packed rows. Alpha is channel 3, and flags of 0 tell stb the
      // input is not premultiplied, so it weights by alpha itself.
      stbir_resize_uint8_generic(src.data.data(), c.w, c.h, 0, ref.data(), c.W, c.H, 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                                 STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
      sink += ref[0];
    });
    // A ratio below 1 means ours is faster: 50 ms against 100 ms prints 0.50.
    std::printf("%-34s %12.1f %12.1f %8.2f\n", c.name, ours, stb, ours / stb);
    if (sink == 0xFFFFFFFF) std::puts("");
  }
  return 0;
}
