#pragma once
// Generated pictures of the kinds that behave differently under a size target: noise (nothing to
// compress), a photo-like gradient (smooth, with grain) and line art (flat with hard edges).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "engine/codecs/codecs.h"
#include "engine/image/image.h"

namespace qv::testing {

enum class PhotoKind { Noise, Gradient, LineArt };

inline const char* photo_name(PhotoKind k) {
  switch (k) {
    case PhotoKind::Noise: return "noise";
    case PhotoKind::Gradient: return "gradient";
    case PhotoKind::LineArt: return "line art";
  }
  return "?";
}

// An RGB8 picture of w x h, every sample 0.
inline DecodedImage blank_rgb8(std::uint32_t w, std::uint32_t h) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.color = ColorType::RGB8;
  img.data.resize(static_cast<std::size_t>(w) * h * 3);
  return img;
}

inline DecodedImage generated_photo(PhotoKind kind, std::uint32_t w, std::uint32_t h, unsigned seed = 3) {
  DecodedImage img = blank_rgb8(w, h);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.data[(static_cast<std::size_t>(y) * w + x) * 3];
      if (kind == PhotoKind::Noise) {
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(rng());
      } else if (kind == PhotoKind::Gradient) {
        const double fx = double(x) / w, fy = double(y) / h;
        const int grain = static_cast<int>(rng() % 17) - 8;
        const double v[3] = {255 * fx, 255 * (0.5 + 0.5 * std::sin(6.0 * fy + 3.0 * fx)), 255 * (1 - fy)};
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::clamp(int(v[c]) + grain, 0, 255));
      } else {
        // A grid of thin dark lines and diagonals on paper white.
        const bool line = x % 23 < 2 || y % 31 < 2 || (x + 2 * y) % 97 < 3;
        const std::uint8_t v = line ? 20 : 245;
        p[0] = p[1] = p[2] = v;
      }
    }
  }
  return img;
}

// A picture of diagonal ramps, steeper in each next channel, with random grain on top:
// value = (x * (first_step + channel) + 2 * y + seed * seed_shift) % span / divide + grain.
struct RampShape {
  unsigned first_step = 1;
  unsigned seed_shift = 7;
  unsigned span = 200;
  unsigned divide = 1;
  unsigned grain = 40;
};

inline DecodedImage ramp_photo(std::uint32_t w, std::uint32_t h, unsigned seed, const RampShape& s = {}) {
  DecodedImage img = blank_rgb8(w, h);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (unsigned k = 0; k < 3; ++k)
        img.data[(static_cast<std::size_t>(y) * w + x) * 3 + k] = static_cast<std::uint8_t>(
            (x * (s.first_step + k) + y * 2 + seed * s.seed_shift) % s.span / s.divide + rng() % s.grain);
  return img;
}

// `img` encoded as `f` at quality `q`; empty (and a failed expectation) when the encoder refuses.
inline std::string encoded(const DecodedImage& img, ImageFormat f, std::uint8_t q) {
  auto b = encode_image_bytes(img, f, q);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error());
  return b.ok() ? *b : std::string();
}

// A photo-like ramp picture as a JPEG of high quality.
inline std::string photo_jpeg(std::uint32_t w, std::uint32_t h, unsigned seed = 1) {
  return encoded(ramp_photo(w, h, seed), ImageFormat::JPEG, 97);
}

// Peak signal-to-noise ratio of two RGB8 images of one size, in dB (99 when equal).
inline double psnr_rgb8(const DecodedImage& a, const DecodedImage& b) {
  if (a.width != b.width || a.height != b.height || a.data.size() != b.data.size() || a.data.size() == 0) return 0;
  double se = 0;
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    const double d = double(a.data[i]) - double(b.data[i]);
    se += d * d;
  }
  const double mse = se / double(a.data.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace qv::testing
