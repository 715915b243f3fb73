/*
 * Gives each listed codec function a body that returns the error "not yet"; the NI macro defines a
 * decode_ and header_ pair per format name, and the encoders are written out one by one.
 */
#include "engine/codecs/internal.h"
namespace qv::codec {
#define NI(name) Result<DecodedImage> decode_##name(std::string_view) { return make_error("not yet"); } \
  Result<ImageHeader> header_##name(std::string_view) { return make_error("not yet"); }
NI(gif) NI(webp) NI(tiff) NI(bmp) NI(ico) NI(heif)
Result<std::string> encode_webp(const DecodedImage&, float) { return make_error("not yet"); }
Result<std::string> encode_tiff(const DecodedImage&, bool) { return make_error("not yet"); }
Result<std::string> encode_gif(const DecodedImage&, int) { return make_error("not yet"); }
Result<std::string> encode_bmp(const DecodedImage&) { return make_error("not yet"); }
Result<std::string> encode_ico(const DecodedImage&) { return make_error("not yet"); }
}
