// GIF through giflib: the first frame composed on a transparent canvas, the frame count, and a
// single-frame writer with a quantised palette.
#include <gif_lib.h>

#include <memory>

#include "engine/codecs/image_codec.h"
#include "engine/codecs/internal.h"

namespace qv::codec {
namespace {

// Counting stops here; giflib keeps a record per frame and hostile files can hold millions.
constexpr std::uint32_t kMaxCountedFrames = 100000;

// Read cursor over the caller's bytes, which it does not own. `pos` never passes data.size(), so
// the subtraction in read_fn cannot wrap.
struct Input {
  std::string_view data;
  std::size_t pos = 0;
};

// A short count is how giflib learns that the data ended: with 10 bytes left and 256 asked for,
// this returns 10, then 0.
int read_fn(GifFileType* gif, GifByteType* buf, int n) {
  auto* in = static_cast<Input*>(gif->UserData);
  if (n <= 0) return 0;
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), in->data.size() - in->pos);
  std::memcpy(buf, in->data.data() + in->pos, take);
  in->pos += take;
  return static_cast<int>(take);
}

// The close error is dropped because the pixels wanted are copied out by then.
struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

std::string gif_error(int code) {
  const char* s = GifErrorString(code);
  return s ? std::string("GIF: ") + s : "Invalid GIF data";
}

// Steps over the compressed sub-blocks without decompressing them; `block` turns null at the
// terminator. The data must be passed this way before the next record can be read.
bool skip_image_data(GifFileType* gif) {
  int code_size = 0;
  GifByteType* block = nullptr;
  if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) return false;
  while (block) {
    if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

// Walks the records: counts frames; decodes the first one into `out` when asked.
Status walk(std::string_view bytes, ImageHeader& header, DecodedImage* out) {
  // Declared before `gif` so that it outlives the handle, which keeps a pointer to it and reads
  // through it.
  Input in{bytes};
  int err = 0;
  GifPtr gif(DGifOpen(&in, read_fn, &err));
  if (!gif) return make_error(gif_error(err));
  header.format = ImageFormat::GIF;
  header.width = static_cast<std::uint32_t>(std::max(0, gif->SWidth));
  header.height = static_cast<std::uint32_t>(std::max(0, gif->SHeight));
  std::uint32_t frames = 0;
  // -1 equals no pixel index, so nothing is transparent until an extension says so.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
      // With `out` set, damage is forgiven only once the first frame has been stored; a header
      // read needs just one counted frame.
      if (frames > 0 && (!out || !out->empty())) break;  // trailing damage after what we need
      return make_error(gif_error(gif->Error));
    }
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return make_error(gif_error(gif->Error));
      // ext[0] is the block's length, bit 0 of ext[1] says whether a transparent index is given,
      // and ext[4] is that index. Only blocks ahead of the first frame count, since later ones
      // belong to later frames.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && frames == 0) {
        transparent = (ext[1] & 1) ? ext[4] : -1;
      }
      // The remaining sub-blocks have to be drained, or the next record would be looked for inside
      // this extension.
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return make_error(gif_error(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return make_error(gif_error(gif->Error));
    ++frames;
    if (frames >= kMaxCountedFrames && !(frames == 1 && out)) break;
    const GifImageDesc& d = gif->Image;
    // A screen without a size takes the first frame's far corner: Left 10 and Width 90 give a
    // width of 100.
    if (frames == 1 && (header.width == 0 || header.height == 0)) {
      header.width = static_cast<std::uint32_t>(std::max(0, d.Left + d.Width));
      header.height = static_cast<std::uint32_t>(std::max(0, d.Top + d.Height));
    }
    // Later frames are only counted. Damage inside one ends the walk as a success with that frame
    // included, so a broken third frame still gives 3.
    if (frames > 1 || !out) {
      if (!skip_image_data(gif.get())) {
        if (frames > 1) break;
        return make_error(gif_error(gif->Error));
      }
      continue;
    }
    // The first frame.
    auto canvas = make_image(header.width, header.height, ColorType::RGBA8);
    if (!canvas) return canvas.failure();
    // The frame's own palette goes before the screen's. Both may be absent, and then no pixel is
    // drawn.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (d.Width <= 0 || d.Height <= 0) {
      *out = std::move(*canvas);
      if (!skip_image_data(gif.get())) break;
      continue;
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
    std::vector<int> order(static_cast<std::size_t>(d.Height));
    // `order` maps each stored line to its row. Interlaced lines come in four passes: for a height
    // of 10 the rows are 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    if (d.Interlace) {
      std::size_t k = 0;
      for (int start : {0, 4, 2, 1}) {
        const int step = start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2;
        for (int y = start; y < d.Height; y += step) order[k++] = y;
      }
    } else {
      for (int y = 0; y < d.Height; ++y) order[static_cast<std::size_t>(y)] = y;
    }
    for (int i = 0; i < d.Height; ++i) {
      // Signed 64-bit, so that comparing with the unsigned height keeps a negative row negative.
      // Only sequential frames may stop at the bottom edge, because an interlaced one can return
      // to visible rows.
      const long long y = static_cast<long long>(d.Top) + order[static_cast<std::size_t>(i)];
      // Rows below the screen are never shown; a hostile frame can announce billions of them.
      if (!d.Interlace && y >= header.height) break;
      if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return make_error(gif_error(gif->Error));
      // Tested after the line is read, as the decoder must pass through hidden lines to reach the
      // shown ones.
      if (y < 0 || y >= header.height) continue;
      for (int x = 0; x < d.Width; ++x) {
        const long long cx = static_cast<long long>(d.Left) + x;
        if (cx < 0 || cx >= header.width) continue;
        const int idx = line[static_cast<std::size_t>(x)];
        // Skipped pixels, including indices beyond the palette, keep what the canvas held.
        if (idx == transparent || !map || idx >= map->ColorCount) continue;
        std::uint8_t* px =
            &canvas->data[(static_cast<std::size_t>(y) * header.width + static_cast<std::size_t>(cx)) * 4];
        px[0] = map->Colors[idx].Red;
        px[1] = map->Colors[idx].Green;
        px[2] = map->Colors[idx].Blue;
        px[3] = 255;
      }
    }
    *out = std::move(*canvas);
  }
  if (frames == 0) return make_error("The GIF holds no image");
  // Set only on success, whereas the format and size are filled in earlier and may be there after
  // a failure.
  header.frames = frames;
  return {};
}

// giflib takes any count other than n as a failed write.
int write_fn(GifFileType* gif, const GifByteType* buf, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  return n;
}

}  // namespace

// Passing no image makes the walk skip all pixel data, so only the structure is read.
Result<ImageHeader> header_gif(std::string_view bytes) {
  ImageHeader h;
  if (auto st = walk(bytes, h, nullptr); !st) return st.failure();
  if (h.width == 0 || h.height == 0) return make_error("The GIF has zero width or height");
  return h;
}

// The walk goes on past the first frame to count the rest, though the count is not used here.
Result<DecodedImage> decode_gif(std::string_view bytes) {
  ImageHeader h;
  DecodedImage img;
  if (auto st = walk(bytes, h, &img); !st) return st.failure();
  if (img.empty()) return make_error("The GIF has zero width or height");
  return img;
}

Result<std::string> encode_gif(const DecodedImage& img, int threads) {
  if (img.width > 65535 || img.height > 65535) return make_error("GIF images cannot exceed 65535 pixels on a side");
  const DecodedImage& rgba = img;  // the quantiser reads any colour type as RGBA8
  auto q = quantize_image(img, -1, threads);
  if (!q) return make_error("GIF palette reduction failed");
  const auto& palette = q->palette;
  PixelBuffer& idx = q->indices;

  // GIF has one fully transparent index at most: entries below half opacity all map to it.
  int transparent = -1;
  std::vector<int> remap(palette.size());
  // Alphas of 255, 0 and 100 give the remap 0, 1, 1 with index 1 transparent: the first entry
  // below 128 stands for all of them.
  for (std::size_t i = 0; i < palette.size(); ++i) {
    remap[i] = static_cast<int>(i);
    if (palette[i].a < 128) {
      if (transparent < 0) transparent = static_cast<int>(i);
      remap[i] = transparent;
    }
  }
  // With no such entry the remap changes nothing, so the pass over the pixels is left out.
  if (transparent >= 0) {
    for (auto& v : idx) v = static_cast<GifPixelType>(remap[v]);
  }
  // A GIF colour table holds a power of two entries: 5 colours need 3 bits, so 8 slots, of which
  // the last 3 are filled with black that no pixel refers to.
  const int bits = std::max(1, GifBitSize(static_cast<int>(palette.size())));
  std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(GifMakeMapObject(1 << bits, nullptr),
                                                                 GifFreeMapObject);
  if (!map) return make_error("GIF encoding failed: out of memory");
  for (int i = 0; i < (1 << bits); ++i) {
    if (static_cast<std::size_t>(i) < palette.size()) {
      map->Colors[i] = GifColorType{palette[i].r, palette[i].g, palette[i].b};
    } else {
      map->Colors[i] = GifColorType{0, 0, 0};
    }
  }

  std::string out;
  int err = 0;
  // A plain pointer, because closing writes the end of the file and its result has to be checked.
  // `out` must live until then.
  GifFileType* gif = EGifOpen(&out, write_fn, &err);
  if (!gif) return make_error(gif_error(err));
  // Selects GIF89a, the version that defines the graphics control extension used for transparency.
  EGifSetGifVersion(gif, true);
  bool good = EGifPutScreenDesc(gif, static_cast<int>(rgba.width), static_cast<int>(rgba.height), bits, 0, map.get()) !=
              GIF_ERROR;
  // The control block applies to the image that follows it, so it goes before the image
  // descriptor.
  if (good && transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    good = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) != GIF_ERROR;
  }
  // No local palette is given, so the indices refer to the screen's table. Not interlaced, so the
  // rows below go out top to bottom.
  good = good && EGifPutImageDesc(gif, 0, 0, static_cast<int>(rgba.width), static_cast<int>(rgba.height), false,
                                  nullptr) != GIF_ERROR;
  for (std::uint32_t y = 0; good && y < rgba.height; ++y) {
    good = EGifPutLine(gif, &idx[std::size_t{y} * rgba.width], static_cast<int>(rgba.width)) != GIF_ERROR;
  }
  // Read before the close, which frees `gif`. The handle is closed even after a failed write, and
  // the earlier error is then the one reported.
  const int code = gif->Error;
  if (EGifCloseFile(gif, &err) == GIF_ERROR && good) return make_error(gif_error(err));
  if (!good) return make_error(gif_error(code));
  return out;
}

// `extern` gives this const object external linkage, which format.cpp needs to refer to it. The
// lambdas drop the StreamEnd and the encoder's int argument, so neither affects a GIF.
extern constinit const ImageCodec kGifCodec{
    .format = ImageFormat::GIF,
    .name = "gif",
    .matches = [](std::string_view b) { return b.starts_with("GIF87a") || b.starts_with("GIF89a"); },
    .read_header = header_gif,
    .read_header_fd = header_gif_fd,
    .decode = [](std::string_view b, StreamEnd) { return decode_gif(b); },
    .encode = [](const DecodedImage& image, int, const EncodeOptions& opts) { return encode_gif(image, opts.threads); },
    .encode_work = {.cost = {94, 225}, .working_factor = 2.5},
};

}  // namespace qv::codec
