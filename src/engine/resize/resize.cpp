#include "engine/resize/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "engine/image/image.h"

// Separable triangle filter in fixed point. Pixels are premultiplied as
// p = c * a and A = a * 255 (both 0..65025, exact), filtered horizontally into
// 16-bit-weighted rows and then scattered vertically into per-output-row
// accumulators (shrinking) or gathered from a ring of filtered rows (growing),
// so memory stays a few rows whatever the scale. Output pixels
// whose alpha ends below a few levels are recomputed exactly from the source:
// there the fixed-point quotient c = p / a would lose precision, and fully
// transparent windows keep their straight colour average instead of going black.

namespace qv {

namespace {

constexpr std::uint32_t kWeightOne = 1u << 16;
constexpr std::uint64_t kOpaqueSum = 65025ull << 16;     // A of an opaque pixel after both passes
constexpr std::uint64_t kExactBelow = 4ull * 255 << 16;  // alpha under 4 levels: exact path

double round_half_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Never below 1, also for the NaN of a 0 x 0 source.
std::uint32_t derived_side(double v) {
  const double r = round_half_away(v);
  return clamp_u32(r >= 1 ? r : 1.0);
}

// Taps of one axis: for output i, `count[i]` source indices from `first[i]`
// with 16-bit weights summing to exactly 1 << 16.
struct Taps {
  std::vector<std::uint32_t> first, count, offset, weight;
};

// `trim` drops zero weights at both ends; the shrinking vertical pass keeps them,
// as it relies on windows whose both ends never move backwards.
Taps make_taps(std::uint32_t n_in, std::uint32_t n_out, bool trim) {
  Taps t;
  t.first.resize(n_out);
  t.count.resize(n_out);
  t.offset.resize(n_out);
  const double scale = static_cast<double>(n_out) / n_in;
  const double radius = scale > 1 ? 1.0 : 1.0 / scale;  // in source pixels
  std::vector<double> w;
  std::vector<std::uint32_t> quantised;
  for (std::uint32_t j = 0; j < n_out; ++j) {
    const double centre = (j + 0.5) / scale;
    const long long lo = static_cast<long long>(std::floor(centre - radius - 0.5));
    const long long hi = static_cast<long long>(std::ceil(centre + radius - 0.5));
    const long long first = std::clamp<long long>(lo, 0, n_in - 1);
    const long long last = std::clamp<long long>(hi, 0, n_in - 1);
    w.assign(static_cast<size_t>(last - first + 1), 0.0);
    double total = 0;
    for (long long i = lo; i <= hi; ++i) {
      const double d = std::fabs(centre - (i + 0.5)) / radius;
      if (d >= 1) continue;
      const long long k = std::clamp<long long>(i, 0, n_in - 1) - first;  // edge pixels repeat
      w[static_cast<size_t>(k)] += 1 - d;
      total += 1 - d;
    }
    std::vector<std::uint32_t>& q = quantised;
    q.assign(w.size(), 0);
    long long sum = 0;
    size_t big = 0;
    for (size_t k = 0; k < w.size(); ++k) {
      q[k] = static_cast<std::uint32_t>(std::lround(w[k] / total * kWeightOne));
      sum += q[k];
      if (w[k] > w[big]) big = k;
    }
    q[big] += static_cast<std::uint32_t>(static_cast<long long>(kWeightOne) - sum);
    size_t b = 0, e = q.size();
    if (trim) {
      while (q[b] == 0) ++b;
      while (q[e - 1] == 0) --e;
    }
    t.first[j] = static_cast<std::uint32_t>(first + static_cast<long long>(b));
    t.count[j] = static_cast<std::uint32_t>(e - b);
    t.offset[j] = static_cast<std::uint32_t>(t.weight.size());
    t.weight.insert(t.weight.end(), q.begin() + static_cast<long>(b), q.begin() + static_cast<long>(e));
  }
  return t;
}

// One source row as premultiplied uint32 RGBA (p = c * a, A = a * 255).
std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u); }

// Pixels [x0, x0 + n) of row y as straight 8-bit RGBA.
void fetch_rgba8(const DecodedImage& img, std::uint32_t y, std::uint32_t x0, std::uint32_t n, std::uint8_t* out) {
  const unsigned ch = channels_of(img.color);
  const unsigned bps = bytes_per_sample(img.color);
  const size_t row = static_cast<size_t>(img.width) * ch * bps;
  const std::uint8_t* s = img.data.data() + row * y + static_cast<size_t>(x0) * ch * bps;
  if (img.color == ColorType::RGBA8) {
    std::memcpy(out, s, static_cast<size_t>(n) * 4);
    return;
  }
  for (std::uint32_t x = 0; x < n; ++x) {
    std::uint8_t v[4];
    for (unsigned c = 0; c < ch; ++c) {
      if (bps == 1) {
        v[c] = s[x * ch + c];
      } else {
        std::uint16_t u;
        std::memcpy(&u, s + (static_cast<size_t>(x) * ch + c) * 2, 2);
        v[c] = to8(u);
      }
    }
    std::uint8_t* o = out + x * 4;
    switch (ch) {
      case 1:
        o[0] = o[1] = o[2] = v[0];
        o[3] = 255;
        break;
      case 2:
        o[0] = o[1] = o[2] = v[0];
        o[3] = v[1];
        break;
      case 3:
        o[0] = v[0];
        o[1] = v[1];
        o[2] = v[2];
        o[3] = 255;
        break;
      default: std::memcpy(o, v, 4);
    }
  }
}

typedef std::uint32_t v4u __attribute__((vector_size(16)));
typedef std::uint8_t v4b __attribute__((vector_size(4)));

// ifunc resolvers run before ThreadSanitizer is set up and crash a sanitised build.
#if defined(__SANITIZE_THREAD__)
#define QV_CLONES
#else
#define QV_CLONES __attribute__((target_clones("avx2", "default")))
#endif
QV_CLONES
void premultiply_row(const std::uint8_t* rgba, std::uint32_t* out, std::uint32_t n) {
  for (std::uint32_t x = 0; x < n; ++x) {
    v4b px;
    std::memcpy(&px, rgba + 4 * static_cast<size_t>(x), sizeof px);
    v4u v = __builtin_convertvector(px, v4u);
    const v4u a = {v[3], v[3], v[3], 255};
    v *= a;
    std::memcpy(out + 4 * static_cast<size_t>(x), &v, sizeof v);
  }
}

QV_CLONES
void filter_row_h(const std::uint32_t* src, std::uint32_t* dst, const Taps& t, std::uint32_t n_out) {
  const std::uint32_t* first = t.first.data();
  const std::uint32_t* count = t.count.data();
  const std::uint32_t* offset = t.offset.data();
  const std::uint32_t* weight = t.weight.data();
  for (std::uint32_t j = 0; j < n_out; ++j) {
    const std::uint32_t* s = src + static_cast<size_t>(first[j]) * 4;
    const std::uint32_t* w = weight + offset[j];
    v4u acc = {1u << 15, 1u << 15, 1u << 15, 1u << 15};
    for (std::uint32_t k = 0; k < count[j]; ++k) {
      v4u px;
      std::memcpy(&px, s + 4 * k, sizeof px);
      acc += px * w[k];
    }
    const std::uint32_t raw_alpha = acc[3];
    acc >>= 16;
    // Any alpha at all stays visible, so "exactly 0" still means "nothing but clear pixels".
    if (acc[3] == 0 && raw_alpha > (1u << 15)) acc[3] = 1;
    std::memcpy(dst + 4 * static_cast<size_t>(j), &acc, sizeof acc);
  }
}

QV_CLONES
void accumulate_row(std::uint32_t* __restrict acc, const std::uint32_t* __restrict row, std::uint32_t w, size_t n) {
  for (size_t i = 0; i < n; ++i) acc[i] += row[i] * w;
}

QV_CLONES
void start_row(std::uint32_t* __restrict acc, const std::uint32_t* __restrict row, std::uint32_t w, size_t n) {
  for (size_t i = 0; i < n; ++i) acc[i] = row[i] * w;
}

// The exact value of one output pixel, straight from the source (double precision).
void exact_pixel(const DecodedImage& img, std::vector<std::uint8_t>& row_buf, const Taps& th, const Taps& tv,
                 std::uint32_t x, std::uint32_t y, std::uint8_t* out) {
  double num[3] = {0, 0, 0}, straight[3] = {0, 0, 0}, den = 0, total = 0;
  row_buf.resize(static_cast<size_t>(th.count[x]) * 4);
  for (std::uint32_t kv = 0; kv < tv.count[y]; ++kv) {
    const double wy = tv.weight[tv.offset[y] + kv];
    fetch_rgba8(img, tv.first[y] + kv, th.first[x], th.count[x], row_buf.data());
    for (std::uint32_t kh = 0; kh < th.count[x]; ++kh) {
      const double w = wy * th.weight[th.offset[x] + kh];
      const std::uint8_t* p = row_buf.data() + static_cast<size_t>(kh) * 4;
      for (int c = 0; c < 3; ++c) {
        num[c] += w * p[c] * p[3];
        straight[c] += w * p[c];
      }
      den += w * p[3];
      total += w;
    }
  }
  for (int c = 0; c < 3; ++c) {
    const double v = den > 0 ? num[c] / den : straight[c] / total;
    out[c] = static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
  }
  out[3] = static_cast<std::uint8_t>(std::clamp(den / total + 0.5, 0.0, 255.0));
}

// Un-premultiplies one finished row of accumulators. Pixels of no alpha at all
// go to `clear` (their colour is the straight average), faint ones to `faint`.
void finish_row(const std::uint32_t* acc, std::uint8_t* out, std::uint32_t n, std::vector<std::uint32_t>& clear,
                std::vector<std::uint32_t>& faint) {
  for (std::uint32_t x = 0; x < n; ++x) {
    const std::uint32_t* a = acc + 4 * static_cast<size_t>(x);
    std::uint8_t* o = out + 4 * static_cast<size_t>(x);
    const std::uint64_t A = a[3];
    if (A == kOpaqueSum) {
      constexpr std::uint64_t d = 255ull << 16;
      o[0] = static_cast<std::uint8_t>((a[0] + d / 2) / d);
      o[1] = static_cast<std::uint8_t>((a[1] + d / 2) / d);
      o[2] = static_cast<std::uint8_t>((a[2] + d / 2) / d);
      o[3] = 255;
    } else if (A == 0) {
      clear.push_back(x);
    } else if (A < kExactBelow) {
      faint.push_back(x);
    } else {
      const double r = 255.0 / static_cast<double>(A);
      for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(std::min(a[c] * r + 0.5, 255.0));
      o[3] = static_cast<std::uint8_t>(std::min<std::uint64_t>((A + (255ull << 15)) / (255ull << 16), 255));
    }
  }
}

// Straight colours of one row (c * 255, alpha lane 0) for the clear pixels' averages.
void straight_row(const std::uint8_t* rgba, std::uint32_t* out, std::uint32_t n) {
  for (std::uint32_t x = 0; x < n; ++x) {
    out[4 * x + 0] = rgba[4 * x + 0] * 255u;
    out[4 * x + 1] = rgba[4 * x + 1] * 255u;
    out[4 * x + 2] = rgba[4 * x + 2] * 255u;
    out[4 * x + 3] = 0;
  }
}

bool has_clear_pixel(const std::uint8_t* rgba, std::uint32_t n) {
  for (std::uint32_t x = 0; x < n; ++x)
    if (rgba[4 * x + 3] == 0) return true;
  return false;
}

DecodedImage resample(const DecodedImage& img, std::uint32_t W, std::uint32_t H) {
  const bool growing = H >= img.height;
  const Taps th = make_taps(img.width, W, true);
  const Taps tv = make_taps(img.height, H, growing);
  const bool alpha = has_alpha(img.color);

  DecodedImage out;
  out.width = W;
  out.height = H;
  out.color = ColorType::RGBA8;
  out.data = unfilled_pixels(static_cast<size_t>(W) * H * 4);  // every output pixel is written below

  const size_t n4 = static_cast<size_t>(W) * 4;
  std::vector<std::uint8_t> src8(static_cast<size_t>(img.width) * 4), scratch;
  std::vector<std::uint32_t> pre(static_cast<size_t>(img.width) * 4), clear, faint;
  // Filters source row i into `dst`; rows with clear pixels also into `straight`.
  auto horizontal = [&](std::uint32_t i, std::uint32_t* dst, std::uint32_t* straight) {
    fetch_rgba8(img, i, 0, img.width, src8.data());
    premultiply_row(src8.data(), pre.data(), img.width);
    filter_row_h(pre.data(), dst, th, W);
    if (!alpha || !has_clear_pixel(src8.data(), img.width)) return false;
    straight_row(src8.data(), pre.data(), img.width);
    filter_row_h(pre.data(), straight, th, W);
    return true;
  };
  // `straight_sums()` gives the row's vertical straight sums (asked for only when
  // the row has clear pixels; every row a clear pixel draws from was filtered straight).
  auto finish = [&](std::uint32_t j, const std::uint32_t* a, auto&& straight_sums) {
    std::uint8_t* o = out.data.data() + static_cast<size_t>(j) * n4;
    clear.clear();
    faint.clear();
    finish_row(a, o, W, clear, faint);
    constexpr std::uint64_t d = 255ull << 16;
    if (!clear.empty()) {
      const std::uint32_t* sums = straight_sums(clear);
      for (std::uint32_t x : clear) {
        std::uint8_t* px = o + 4 * static_cast<size_t>(x);
        const std::uint32_t* v = sums + 4 * static_cast<size_t>(x);
        for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>((v[c] + d / 2) / d);
        px[3] = 0;
      }
    }
    for (std::uint32_t x : faint) exact_pixel(img, scratch, th, tv, x, j, o + 4 * static_cast<size_t>(x));
  };

  if (growing) {
    // Growing: each output row gathers from a few filtered source rows, kept in a ring.
    std::uint32_t ring = 1;
    for (std::uint32_t j = 0; j < H; ++j) ring = std::max(ring, tv.count[j]);
    std::vector<std::uint32_t> rows(static_cast<size_t>(ring) * n4), straight(alpha ? rows.size() : 0), acc(n4);
    std::vector<std::uint32_t> sacc(alpha ? n4 : 0);
    std::vector<char> has_straight(ring, 0);
    std::uint32_t have = 0;  // source rows filtered so far: [0, have)
    for (std::uint32_t j = 0; j < H; ++j) {
      const std::uint32_t first = tv.first[j], count = tv.count[j];
      for (have = std::max(have, first); have < first + count; ++have) {
        const size_t slot = have % ring;
        has_straight[slot] = horizontal(have, rows.data() + slot * n4, alpha ? straight.data() + slot * n4 : nullptr);
      }
      for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t* r = rows.data() + static_cast<size_t>((first + k) % ring) * n4;
        if (k == 0) start_row(acc.data(), r, tv.weight[tv.offset[j]], n4);
        else accumulate_row(acc.data(), r, tv.weight[tv.offset[j] + k], n4);
      }
      finish(j, acc.data(), [&](const std::vector<std::uint32_t>& xs) -> const std::uint32_t* {
        // Only the clear pixels' sums: a grown row draws on at most two source rows.
        const std::uint32_t* src[4];
        std::uint32_t w[4], n = 0;
        for (std::uint32_t k = 0; k < count && n < 4; ++k) {
          const size_t slot = (first + k) % ring;
          if (!has_straight[slot] || tv.weight[tv.offset[j] + k] == 0) continue;
          src[n] = straight.data() + slot * n4;
          w[n++] = tv.weight[tv.offset[j] + k];
        }
        for (std::uint32_t x : xs)
          for (size_t c = 4 * static_cast<size_t>(x), e = c + 3; c < e; ++c) {
            std::uint32_t v = 0;
            for (std::uint32_t k = 0; k < n; ++k) v += w[k] * src[k][c];
            sacc[c] = v;
          }
        return sacc.data();
      });
    }
    return out;
  }

  // Shrinking: each filtered source row is scattered into the few output rows it
  // touches, so the memory stays a handful of rows however tall the source.
  // Accumulators for output rows [lo, hi) live in a ring indexed by row % ring.
  std::uint32_t ring = 1;
  for (std::uint32_t j = 0, lo = 0; j < H; ++j) {
    while (tv.first[lo] + tv.count[lo] <= tv.first[j]) ++lo;
    ring = std::max(ring, j - lo + 1);
  }
  std::vector<std::uint32_t> acc(static_cast<size_t>(ring) * n4), hrow(n4), srow(alpha ? n4 : 0);
  std::vector<std::uint32_t> sacc(alpha ? acc.size() : 0);
  std::vector<char> sacc_started(ring, 0);
  std::uint32_t lo = 0, hi = 0;
  for (std::uint32_t i = 0; i < img.height && lo < H; ++i) {
    while (hi < H && tv.first[hi] <= i) ++hi;
    if (lo == hi) continue;  // row contributes to nothing yet
    const bool has_straight = horizontal(i, hrow.data(), alpha ? srow.data() : nullptr);
    for (std::uint32_t j = lo; j < hi; ++j) {
      const std::uint32_t k = i - tv.first[j];
      if (k >= tv.count[j]) continue;
      const size_t slot = j % ring;
      const std::uint32_t w = tv.weight[tv.offset[j] + k];
      std::uint32_t* a = acc.data() + slot * n4;
      if (k == 0) start_row(a, hrow.data(), w, n4);  // a row's first tap
      else accumulate_row(a, hrow.data(), w, n4);
      if (k == 0) sacc_started[slot] = 0;
      if (has_straight) {
        std::uint32_t* sa = sacc.data() + slot * n4;
        if (!sacc_started[slot]) start_row(sa, srow.data(), w, n4);
        else accumulate_row(sa, srow.data(), w, n4);
        sacc_started[slot] = 1;
      }
    }
    while (lo < hi && tv.first[lo] + tv.count[lo] - 1 <= i) {
      const size_t slot = lo % ring;
      finish(lo, acc.data() + slot * n4, [&](const std::vector<std::uint32_t>&) -> const std::uint32_t* {
        std::uint32_t* sa = sacc.data() + slot * n4;
        if (!sacc_started[slot]) std::fill(sa, sa + n4, 0u);
        return sa;
      });
      ++lo;
    }
  }
  return out;
}

DecodedImage nearest_resize(const DecodedImage& img, std::uint32_t W, std::uint32_t H) {
  DecodedImage out;
  out.width = W;
  out.height = H;
  out.color = img.color;
  const size_t px = channels_of(img.color) * bytes_per_sample(img.color);
  out.data = unfilled_pixels(static_cast<size_t>(W) * H * px);
  for (std::uint32_t y = 0; y < H; ++y) {
    const std::uint64_t sy = std::min<std::uint64_t>(static_cast<std::uint64_t>(y) * img.height / H, img.height - 1);
    for (std::uint32_t x = 0; x < W; ++x) {
      const std::uint64_t sx = std::min<std::uint64_t>(static_cast<std::uint64_t>(x) * img.width / W, img.width - 1);
      std::memcpy(out.data.data() + (static_cast<size_t>(y) * W + x) * px, img.data.data() + (sy * img.width + sx) * px,
                  px);
    }
  }
  return out;
}

}  // namespace

namespace detail {
DecodedImage resize_nearest(const DecodedImage& image, std::uint32_t width, std::uint32_t height) {
  return nearest_resize(image, width, height);
}
}  // namespace detail

ResizeTarget resize_target_size(std::uint32_t w, std::uint32_t h, const ResizeSettings& s) {
  ResizeTarget t{w, h, false};
  if (s.mode == "width") {
    const std::uint32_t W = s.width.value_or(w);
    t = {W, derived_side(h * (static_cast<double>(W) / w)), true};
  } else if (s.mode == "height") {
    const std::uint32_t H = s.height.value_or(h);
    t = {derived_side(w * (static_cast<double>(H) / h)), H, true};
  } else if (s.mode == "exact") {
    t = {s.width.value_or(w), s.height.value_or(h), true};
  } else if (s.mode == "percent") {
    const double p = s.percent.value_or(100.0);
    t = {derived_side(w * (p / 100)), derived_side(h * (p / 100)), true};
  }
  return t;
}

bool resize_fits_budget(std::uint32_t w, std::uint32_t h) {
  return static_cast<std::uint64_t>(w) * h * 4 <= kDecodeBudgetBytes;
}

namespace {
template <class Img>
Result<DecodedImage> apply_resize(Img&& image, const ResizeSettings& settings) {
  const ResizeTarget t = resize_target_size(image.width, image.height, settings);
  if (t.width == image.width && t.height == image.height) return DecodedImage(std::forward<Img>(image));
  if (!resize_fits_budget(t.width, t.height))
    return make_error("Resized image is too large: " + std::to_string(t.width) + "x" + std::to_string(t.height) +
                      " exceeds the 512 MiB image memory limit");
  return resize_image(image, t.width, t.height);
}
}  // namespace

Result<DecodedImage> apply_resize_options(const DecodedImage& image, const ResizeSettings& settings) {
  return apply_resize(image, settings);
}
Result<DecodedImage> apply_resize_options(DecodedImage&& image, const ResizeSettings& settings) {
  return apply_resize(std::move(image), settings);
}

DecodedImage resize_image(const DecodedImage& image, std::uint32_t width, std::uint32_t height) {
  if (width == image.width && height == image.height) return image;
  if (!resize_fits_budget(width, height)) return DecodedImage{0, 0, ColorType::RGBA8, {}};
  const size_t want =
      static_cast<size_t>(image.width) * image.height * channels_of(image.color) * bytes_per_sample(image.color);
  if (width == 0 || height == 0 || image.empty() || image.data.size() < want)
    return DecodedImage{
        width == 0 || height == 0 ? width : 0, width == 0 || height == 0 ? height : 0, ColorType::RGBA8, {}};
  // The filter's tap tables grow with the output's sides; a freak shape (a strip
  // millions of pixels long) would need more for them than for the pixels.
  auto tap_bytes = [](std::uint64_t n_in, std::uint64_t n_out) { return n_out * 12 + (2 * n_in + 3 * n_out) * 4; };
  const bool taps_fit = tap_bytes(image.width, width) + tap_bytes(image.height, height) <= kDecodeBudgetBytes;
  try {
    if (taps_fit) return resample(image, width, height);
    return nearest_resize(image, width, height);
  } catch (const std::bad_alloc&) {
    try {
      return nearest_resize(image, width, height);
    } catch (const std::bad_alloc&) { return DecodedImage{0, 0, ColorType::RGBA8, {}}; }
  }
}

DecodedImage resize_image(DecodedImage&& image, std::uint32_t width, std::uint32_t height) {
  if (width == image.width && height == image.height) return std::move(image);
  return resize_image(static_cast<const DecodedImage&>(image), width, height);
}

}  // namespace qv
