// WebP through libwebp, the one place that calls it: still and animated decode (first frame, frame
// count, EXIF orientation), the plain still decode, lossy encode.
#include "engine/codecs/webp.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <memory>
#include <new>
#include <string>

#include "engine/codecs/image_codec.h"
#include "engine/codecs/internal.h"

namespace qv::codec {
namespace {

// Owns the demuxer for one scope. `d` stays null when libwebp cannot parse the file whole, so
// callers test it before use. The demuxer refers to the bytes it was given and does not copy them,
// so they must outlive it.
struct Demux {
  WebPDemuxer* d = nullptr;
  explicit Demux(std::string_view b) {
    WebPData data{reinterpret_cast<const uint8_t*>(b.data()), b.size()};
    d = WebPDemux(&data);
  }
  ~Demux() {
    if (d) WebPDemuxDelete(d);
  }
};

// Orientation 1, meaning pixels shown as stored, is the answer for a null demuxer, a file without
// the EXIF flag, or a flag with no chunk behind it. libwebp numbers chunks from 1.
int webp_orientation(WebPDemuxer* d) {
  if (!d || !(WebPDemuxGetI(d, WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG)) return 1;
  WebPChunkIterator it;
  int o = 1;
  if (WebPDemuxGetChunk(d, "EXIF", 1, &it)) {
    o = exif_orientation(std::string_view(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size));
    WebPDemuxReleaseChunkIterator(&it);
  }
  return o;
}

std::string webp_icc(WebPDemuxer* d) {
  if (!d || !(WebPDemuxGetI(d, WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG)) return {};
  WebPChunkIterator it;
  std::string icc;
  if (WebPDemuxGetChunk(d, "ICCP", 1, &it)) {
    // The chunk points into the file's bytes. Copying it lets the profile outlive the demuxer,
    // which `probe` destroys on return.
    icc.assign(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
  return icc;
}

// Width and height are the stored ones, before orientation. The defaults describe a still picture
// without metadata.
struct Info {
  WebPBitstreamFeatures features{};
  std::uint32_t width = 0, height = 0, frames = 1;
  int orientation = 1;
  std::string icc;
};

Result<Info> probe(std::string_view bytes) {
  Info info;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  // This reads the headers, not the pixels, so a file cut off later can pass here and fail in the
  // decode.
  if (WebPGetFeatures(p, bytes.size(), &info.features) != VP8_STATUS_OK) {
    return make_error("Invalid or truncated WebP data");
  }
  info.width = static_cast<std::uint32_t>(info.features.width);
  info.height = static_cast<std::uint32_t>(info.features.height);
  Demux demux(bytes);
  // A still picture needs no demuxer: if parsing fails, it goes on with orientation 1 and no
  // profile. An animation cannot, because its canvas size and frame count come from the demuxer.
  if (demux.d) {
    if (info.features.has_animation) {
      info.frames = std::max<std::uint32_t>(1, WebPDemuxGetI(demux.d, WEBP_FF_FRAME_COUNT));
      info.width = WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_WIDTH);
      info.height = WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_HEIGHT);
    }
    info.orientation = webp_orientation(demux.d);
    info.icc = webp_icc(demux.d);
  } else if (info.features.has_animation) {
    return make_error("Invalid or truncated animated WebP data");
  }
  return info;
}

// A still picture into `img`, allocated at its stored size as RGBA8 or RGB8.
bool decode_still_into(std::string_view bytes, DecodedImage& img) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  // Bytes per row without padding: a 100 pixel wide RGB8 picture has a stride of 300, an RGBA8 one
  // 400.
  const int stride = static_cast<int>(img.width * channels_of(img.color));
  uint8_t* ok = img.color == ColorType::RGBA8
                    ? WebPDecodeRGBAInto(p, bytes.size(), img.data.data(), img.data.size(), stride)
                    : WebPDecodeRGBInto(p, bytes.size(), img.data.data(), img.data.size(), stride);
  return ok != nullptr;
}

Result<DecodedImage> decode_animated_first(std::string_view bytes, const Info& info) {
  // Checked before the decoder exists, because the decoder allocates whole RGBA canvases of its
  // own.
  if (auto st = check_budget(info.width, info.height, 4); !st) return st.failure();
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) return make_error("WebP decoder unavailable");
  // Four bytes per pixel with alpha not premultiplied, the layout of the RGBA8 image filled below.
  opts.color_mode = MODE_RGBA;
  opts.use_threads = 0;
  WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(WebPAnimDecoderNew(&data, &opts),
                                                                   WebPAnimDecoderDelete);
  if (!dec) return make_error("Invalid animated WebP data");
  uint8_t* frame = nullptr;
  int timestamp = 0;
  // `frame` points at a canvas the decoder owns, so it has to be copied out before `dec` is
  // destroyed. The canvas has the size `probe` reported, four bytes per pixel.
  if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp) || !frame) {
    return make_error("Cannot decode the first WebP frame");
  }
  auto img = make_image(info.width, info.height, ColorType::RGBA8, Fill::ByDecoder);
  if (!img) return img;
  std::memcpy(img->data.data(), frame, img->data.size());
  return img;
}

}  // namespace

Result<ImageHeader> header_webp(std::string_view bytes) {
  auto info = probe(bytes);
  if (!info) return info.failure();
  ImageHeader h;
  h.format = ImageFormat::WebP;
  h.frames = info->frames;
  // The header gives the size as displayed, matching what `decode_webp` returns after turning the
  // pixels: a stored 400x300 picture whose orientation swaps sides is reported as 300x400.
  const bool swap = orientation_swaps_sides(info->orientation);
  h.width = swap ? info->height : info->width;
  h.height = swap ? info->width : info->height;
  return h;
}

Result<DecodedImage> decode_webp(std::string_view bytes) {
  auto info = probe(bytes);
  if (!info) return info.failure();
  // A placeholder; both branches below replace it.
  Result<DecodedImage> img = make_error("");
  if (info->features.has_animation) {
    img = decode_animated_first(bytes, *info);
  } else {
    const ColorType c = info->features.has_alpha ? ColorType::RGBA8 : ColorType::RGB8;
    img = make_image(info->width, info->height, c, Fill::ByDecoder);
    // When the allocation itself failed, this test is skipped and the check after the branches
    // returns that error unchanged.
    if (img && !decode_still_into(bytes, *img)) return make_error("Invalid or truncated WebP data");
  }
  if (!img) return img;
  // The two decode paths meet here, with pixels still at their stored size. Orientation comes last
  // because it may exchange width and height.
  convert_to_srgb(*img, info->icc);
  apply_orientation(*img, info->orientation);
  return img;
}

namespace {

// The encoder's output goes straight into a string reserved for the raw pixels.
int append_output(const uint8_t* data, size_t size, const WebPPicture* pic) {
  auto* out = static_cast<std::string*>(pic->custom_ptr);
  // An exception must not travel through libwebp's C code. Returning 0 makes `WebPEncode` stop and
  // fail, which `encode_lossy` turns into an error result.
  try {
    out->append(reinterpret_cast<const char*>(data), size);
  } catch (...) { return 0; }
  return 1;
}

// RGBA8 and RGB8 pixels are imported as they are; other colour types become RGBA8
// when they carry alpha and RGB8 otherwise (an opaque picture encodes the same from either).
int import_pixels(WebPPicture& pic, const DecodedImage& img) {
  if (img.color == ColorType::RGBA8)
    return WebPPictureImportRGBA(&pic, img.data.data(), static_cast<int>(img.width * 4));
  if (img.color == ColorType::RGB8) return WebPPictureImportRGB(&pic, img.data.data(), static_cast<int>(img.width * 3));
  if (has_alpha(img.color)) {
    // The temporary may end with this function, since the import copies the pixels into the
    // picture's own planes.
    const DecodedImage rgba = to_rgba8(img);
    return WebPPictureImportRGBA(&pic, rgba.data.data(), static_cast<int>(img.width * 4));
  }
  const DecodedImage rgb = to_rgb8(img);
  return WebPPictureImportRGB(&pic, rgb.data.data(), static_cast<int>(img.width * 3));
}

// Lossy WebP at `quality` with the alpha plane compressed; `import` fills the picture.
template <class Import>
Result<std::string> encode_lossy(std::uint32_t width, std::uint32_t height, float quality, Import&& import) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return make_error("WebP encoder version mismatch");
  config.lossless = 0;
  config.quality = quality;
  config.alpha_compression = 1;
  // Refuses a quality outside 0 to 100, so callers that accept larger numbers must cap them first.
  if (!WebPValidateConfig(&config)) return make_error("Invalid WebP configuration");
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return make_error("WebP encoder version mismatch");
  pic.width = static_cast<int>(width);
  pic.height = static_cast<int>(height);
  std::string out;
  try {
    // A 1000x1000 picture reserves 4,000,000 + 65,536 bytes. This only saves regrowth: if the
    // memory is refused, encoding goes on and the string grows as data is appended.
    out.reserve(std::size_t{width} * height * 4 + (1u << 16));  // untouched pages cost nothing
    advise_huge_pages(out.data(), out.capacity());
  } catch (const std::bad_alloc&) {}
  pic.writer = append_output;
  pic.custom_ptr = &out;
  // Errors are kept here rather than returned at once, so that `WebPPictureFree` runs on success
  // and failure alike.
  std::string error;
  // The import reads the picture's width and height, so they must be set before this call.
  if (!import(pic)) {
    error = "WebP encoding failed: cannot import the picture (out of memory)";
  } else if (!WebPEncode(&config, &pic)) {
    error = "WebP encoding failed: error code " + std::to_string(static_cast<int>(pic.error_code));
  }
  WebPPictureFree(&pic);
  if (!error.empty()) return make_error(error);
  return out;
}

}  // namespace

Result<std::string> encode_webp(const DecodedImage& img, float quality) {
  return encode_lossy(img.width, img.height, quality, [&](WebPPicture& pic) { return import_pixels(pic, img); });
}

// `extern` is needed because a const object at namespace scope is otherwise local to its source
// file. `matches` tests for 12 bytes first, as the tag it compares sits at bytes 8 to 11.
extern constinit const ImageCodec kWebpCodec{
    .format = ImageFormat::WebP,
    .name = "webp",
    .matches = [](std::string_view b) { return b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP"; },
    .read_header = header_webp,
    .read_header_fd = header_webp_fd,
    .decode = [](std::string_view b, StreamEnd) { return decode_webp(b); },
    .encode =
        [](const DecodedImage& image, int q, const EncodeOptions&) {
          // Declared outside the call so that a picture placed in it lasts until the encoding is
          // done.
          std::optional<DecodedImage> scaled;
          // A `q` of 150 would fail the configuration check, so it is encoded as 100.
          // `quality_key` applies the same cap, giving both values the same key.
          return encode_webp(fit_side_limit(image, kWebpMaxSide, scaled), static_cast<float>(std::min(q, 100)));
        },
    .quality_key = [](std::uint32_t, std::uint32_t, int q) { return std::min(q, 100); },
    // The extended header's ICC flag.
    .holds_cmyk_or_icc =
        [](std::string_view b) {
          // Byte 20 is the flags byte, after the 12 byte RIFF header and the chunk's 8 byte tag
          // and size, hence the minimum of 21. Flags of 0x30 (profile and alpha) pass, 0x10 (alpha
          // alone) does not.
          return b.size() >= 21 && b.starts_with("RIFF") && b.substr(8, 8) == "WEBPVP8X" &&
                 (std::uint8_t(b[20]) & 0x20) != 0;
        },
    .decode_cost = {15, 40},
    .encode_work = {.cost = {96, 75}, .working_factor = 2.5},
};

}  // namespace qv::codec

namespace qv {

// Neither scales the picture nor caps the quality, unlike the codec's encode entry: values libwebp
// refuses come back as errors.
Result<std::string> encode_webp_rgba8(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                                      float quality) {
  return codec::encode_lossy(width, height, quality, [&](WebPPicture& pic) {
    return WebPPictureImportRGBA(&pic, rgba, static_cast<int>(width * 4));
  });
}

Result<DecodedImage> decode_webp_as_stored(std::string_view bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &features) != VP8_STATUS_OK) {
    return make_error("Invalid or truncated WebP data");
  }
  // Refused before allocating, since the still decoder cannot read animations.
  if (features.has_animation) return make_error("Animated WebP data");
  DecodedImage img;
  img.width = static_cast<std::uint32_t>(features.width);
  img.height = static_cast<std::uint32_t>(features.height);
  img.color = features.has_alpha ? ColorType::RGBA8 : ColorType::RGB8;
  // The buffer has to hold stride times height before decoding, as libwebp writes into it and
  // never enlarges it. The product is taken in `size_t` to avoid wrapping at 32 bits.
  img.data = unfilled_pixels(std::size_t{img.width} * img.height * channels_of(img.color));
  if (!codec::decode_still_into(bytes, img)) return make_error("Invalid or truncated WebP data");
  return img;
}

}  // namespace qv
