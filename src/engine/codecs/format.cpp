// Recognising an image format from its first bytes, and the list of the codecs that do it.
#include <string>

#include "engine/codecs/codecs.h"
#include "engine/codecs/image_codec.h"

namespace qv {
namespace codec {
// Each defined in its codec file.
extern const ImageCodec kJpegCodec, kPngCodec, kGifCodec, kWebpCodec, kTiffCodec, kBmpCodec, kIcoCodec, kHeifCodec,
    kAvifCodec;
}  // namespace codec

namespace {

// The order content is tried in: BMP's two bytes would match too much, and an ICO's first bytes
// can open an ISO media box too.
constexpr const ImageCodec* kCodecs[] = {&codec::kPngCodec,  &codec::kJpegCodec, &codec::kGifCodec,
                                         &codec::kWebpCodec, &codec::kTiffCodec, &codec::kHeifCodec,
                                         &codec::kAvifCodec, &codec::kIcoCodec,  &codec::kBmpCodec};

}  // namespace

std::span<const ImageCodec* const> image_codecs() { return kCodecs; }

const ImageCodec* image_codec(ImageFormat f) {
  for (const ImageCodec* c : kCodecs)
    if (c->format == f) return c;
  return nullptr;
}

ImageFormat guess_format(std::string_view bytes, std::string_view ext_hint) {
  const ImageCodec* hinted = image_codec(decoder_format_for_extension(ext_hint));
  if (hinted && hinted->matches(bytes)) return hinted->format;
  for (const ImageCodec* c : kCodecs)
    if (c->matches(bytes)) return c->format;
  return ImageFormat::Unknown;
}

std::string_view source_format_name(ImageFormat f) {
  const ImageCodec* c = image_codec(f);
  return c ? c->name : "unknown";
}

}  // namespace qv
