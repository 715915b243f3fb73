#pragma once
// A decoded image: its pixels in the colour type the source had.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/huge_pages.h"

namespace qv {

// 512 MiB: the most a decode may allocate for its pixels.
inline constexpr std::uint64_t kDecodeBudgetBytes = 512ull << 20;

enum class ColorType { L8, LA8, RGB8, RGBA8, L16, LA16, RGB16, RGBA16 };

inline unsigned channels_of(ColorType t) {
  switch (t) {
    case ColorType::L8:
    case ColorType::L16: return 1;
    case ColorType::LA8:
    case ColorType::LA16: return 2;
    case ColorType::RGB8:
    case ColorType::RGB16: return 3;
    default: return 4;
  }
}
inline unsigned bytes_per_sample(ColorType t) {
  switch (t) {
    case ColorType::L16:
    case ColorType::LA16:
    case ColorType::RGB16:
    case ColorType::RGBA16: return 2;
    default: return 1;
  }
}
namespace codec {
inline std::uint64_t pixel_bytes(ColorType c) { return std::uint64_t{channels_of(c)} * bytes_per_sample(c); }
}  // namespace codec
inline bool has_alpha(ColorType t) {
  return t == ColorType::LA8 || t == ColorType::RGBA8 || t == ColorType::LA16 || t == ColorType::RGBA16;
}

// A picture's pixel size.
struct Dimensions {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Dimensions&) const = default;
};

// Marks elements of a pixel buffer that their writer fills later.
struct Unfilled {};

// Storage for pixels: large buffers are mapped on huge pages of their own (they are
// written in full right away), small ones come from std::allocator. Elements
// constructed from `Unfilled` are left as they are.
template <class T>
struct PixelAllocator {
  using value_type = T;
  PixelAllocator() noexcept = default;
  template <class U>
  PixelAllocator(const PixelAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < kHugePageWorthy) return std::allocator<T>{}.allocate(n);
    void* p = map_huge_pages(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHugePageWorthy) std::allocator<T>{}.deallocate(p, n);
    else unmap_huge_pages(p, n * sizeof(T));
  }
  template <class U, class... A>
  requires(!(std::is_same_v<std::remove_cvref_t<A>, Unfilled> || ...)) void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <class U>
  void construct(U* p, const Unfilled&) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  friend bool operator==(const PixelAllocator&, const PixelAllocator&) noexcept { return true; }
};

// Pixel bytes. Like std::vector<std::uint8_t> (a sized buffer or resize() is zeroed),
// and unfilled_pixels() gives one that a decoder or a converter writes in full
// without clearing it first.
using PixelBuffer = std::vector<std::uint8_t, PixelAllocator<std::uint8_t>>;
PixelBuffer unfilled_pixels(std::size_t n);

inline bool operator==(const PixelBuffer& a, const std::vector<std::uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ColorType color = ColorType::RGBA8;
  // Row-major, tightly packed; 16-bit samples in native byte order.
  PixelBuffer data;

  bool empty() const { return width == 0 || height == 0; }
};

// Conversions used by the encoders (straight alpha; 16-bit samples scaled to 8).
DecodedImage to_rgba8(const DecodedImage& img);
DecodedImage to_rgb8(const DecodedImage& img);  // alpha dropped
DecodedImage to_l8(const DecodedImage& img);

// Row y of img (which holds all its pixels) as the conversions above give it:
// width * 4 (RGBA8) or width * 3 (RGB8) bytes into `out`.
void row_to_rgba8(const DecodedImage& img, std::uint32_t y, std::uint8_t* out);
void row_to_rgb8(const DecodedImage& img, std::uint32_t y, std::uint8_t* out);

}  // namespace qv
