// Decoding from memory: the format is recognised, then its codec reads it.
#include "engine/codecs/codecs.h"
#include "engine/codecs/image_codec.h"

namespace qv {

// Only this variant depends on the whole header being in memory; read_image_header_file calls it
// with a prefix or with segments it has gathered.
Result<ImageHeader> read_image_header(std::string_view bytes, std::string_view ext_hint) {
  const ImageCodec* c = image_codec(guess_format(bytes, ext_hint));
  if (!c) return make_error(std::string(kUnknownFormatText));
  return c->read_header(bytes);
}

// A codec without decode_to_fit, and content no codec matches, both go on to decode_image, which
// guesses again and returns the unknown-format error.
Result<DecodedImage> decode_image_for_preview(std::string_view bytes, std::string_view ext_hint,
                                              std::uint32_t fit_side) {
  const ImageCodec* c = image_codec(guess_format(bytes, ext_hint));
  if (c && c->decode_to_fit) return c->decode_to_fit(bytes, fit_side);
  return decode_image(bytes, ext_hint);
}

// `end` goes to the codec as given, and a codec may ignore it, as the GIF one does.
Result<DecodedImage> decode_image(std::string_view bytes, std::string_view ext_hint, StreamEnd end) {
  const ImageCodec* c = image_codec(guess_format(bytes, ext_hint));
  if (!c) return make_error(std::string(kUnknownFormatText));
  return c->decode(bytes, end);
}

}  // namespace qv
