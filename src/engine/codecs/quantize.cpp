/*
 * Reduces a picture to a palette of at most 256 colours and one index byte per pixel with
 * libimagequant. quantize_image feeds RGBA8 pixels to the library directly and other colour types
 * row by row through rgba_row, then quantises, remaps and copies the palette out. The library
 * handles sit in a struct that frees them on every return, the result first and the attributes
 * last.
 */
#include <libimagequant.h>
#include <omp.h>

#include <algorithm>

#include "engine/codecs/internal.h"

namespace qv::codec {

namespace {

struct LiqHandles {
  liq_attr* attr = nullptr;
  liq_image* image = nullptr;
  liq_result* result = nullptr;
  ~LiqHandles() {
    if (result) liq_result_destroy(result);
    if (image) liq_image_destroy(image);
    if (attr) liq_attr_destroy(attr);
  }
};

// Rows of other colour types reach the quantiser as RGBA8, converted as it reads them.
void rgba_row(liq_color row_out[], int row, int, void* user) {
  row_to_rgba8(*static_cast<const DecodedImage*>(user), static_cast<std::uint32_t>(row),
               reinterpret_cast<std::uint8_t*>(row_out));
}

}  // namespace

Result<Quantized> quantize_image(const DecodedImage& img, int quality, int threads) {
  static_assert(sizeof(liq_color) == 4);
  LiqHandles h;
  h.attr = liq_attr_create();
  if (!h.attr) return make_error("quantiser unavailable");
  // The lowest accepted quality is 25 under the target but not under 1: 80 gives 55..80, while 0
  // gives 1..0, which the library refuses. A negative quality keeps its defaults.
  if (quality >= 0 && liq_set_quality(h.attr, std::max(quality - 25, 1), quality) != LIQ_OK)
    return make_error("quality range");
  liq_set_speed(h.attr, 10);
  const int w = static_cast<int>(img.width), ht = static_cast<int>(img.height);
  if (img.color == ColorType::RGBA8) h.image = liq_image_create_rgba(h.attr, img.data.data(), w, ht, 0);
  else h.image = liq_image_create_custom(h.attr, rgba_row, const_cast<DecodedImage*>(&img), w, ht, 0);
  if (!h.image) return make_error("quantiser image");
  Quantized q;
  // The quantiser's OpenMP regions start from this thread, so its thread limit applies to them.
  const int previous_threads = omp_get_max_threads();
  if (threads > 0) omp_set_num_threads(threads);
  q.indices = unfilled_pixels(std::size_t{img.width} * img.height);  // the remap writes every index
  const bool ok = liq_image_quantize(h.image, h.attr, &h.result) == LIQ_OK && h.result &&
                  liq_write_remapped_image(h.result, h.image, q.indices.data(), q.indices.size()) == LIQ_OK;
  // Restored before the result is checked, so a failed run does not leave the caller's thread with
  // the changed limit.
  if (threads > 0) omp_set_num_threads(previous_threads);
  if (!ok) return make_error("quantise");
  const liq_palette* pal = liq_get_palette(h.result);
  if (!pal || pal->count == 0 || pal->count > 256) return make_error("palette");
  q.palette.reserve(pal->count);
  for (unsigned i = 0; i < pal->count; ++i)
    q.palette.push_back({pal->entries[i].r, pal->entries[i].g, pal->entries[i].b, pal->entries[i].a});
  return q;
}

}  // namespace qv::codec
