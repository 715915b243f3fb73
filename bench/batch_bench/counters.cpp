#include "common.h"

// Every PNG the engine writes starts with a libpng writer, and every palette attempt with a
// quantisation: these definitions stand in for libpng's and libimagequant's (which they call)
// so that png96 counts the encodes instead of inferring them from times.
namespace batch_bench {
std::atomic<int> png_writers{0}, quantisations{0}, jpeg_encodes{0}, jpeg_decodes{0};
}  // namespace batch_bench

namespace {
template <class Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" png_structp png_create_write_struct(png_const_charp version, png_voidp error_ptr, png_error_ptr error_fn,
                                               png_error_ptr warn_fn) {
  using Fn = png_structp (*)(png_const_charp, png_voidp, png_error_ptr, png_error_ptr);
  static const Fn real = next_definition<Fn>("png_create_write_struct");
  ++batch_bench::png_writers;
  return real(version, error_ptr, error_fn, warn_fn);
}

extern "C" liq_error liq_image_quantize(liq_image* const image, liq_attr* const options, liq_result** result) {
  using Fn = liq_error (*)(liq_image*, liq_attr*, liq_result**);
  static const Fn real = next_definition<Fn>("liq_image_quantize");
  ++batch_bench::quantisations;
  return real(image, options, result);
}

extern "C" void jpeg_start_compress(j_compress_ptr cinfo, boolean write_all_tables) {
  using Fn = void (*)(j_compress_ptr, boolean);
  static const Fn real = next_definition<Fn>("jpeg_start_compress");
  ++batch_bench::jpeg_encodes;
  real(cinfo, write_all_tables);
}

extern "C" boolean jpeg_start_decompress(j_decompress_ptr cinfo) {
  using Fn = boolean (*)(j_decompress_ptr);
  static const Fn real = next_definition<Fn>("jpeg_start_decompress");
  ++batch_bench::jpeg_decodes;
  return real(cinfo);
}
