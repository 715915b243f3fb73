// PNG through libpng, the one place that calls it: decode (8/16-bit, palette, transparency, APNG frame
// count), the writers (full colour, the libimagequant palette image and plain RGBA), and the
// simplified RGBA reader for icons.
#include "engine/codecs/png.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <new>

#include "engine/codecs/image_codec.h"
#include "engine/codecs/internal.h"
#include "engine/results/incomplete_source.h"

namespace qv::codec {
namespace {

// The state the libpng callbacks share, reached through the error and io pointers. A reader fills
// in and advances pos, which never passes in.size(); a writer appends to out. The bytes behind in
// are borrowed and must outlive the read.
struct PngIo {
  std::string_view in;
  std::size_t pos = 0;
  std::string out;
  std::string error;
  bool ran_out = false;    // the data ended before libpng had read what it asked for
  bool too_large = false;  // its pixels are above the decode budget
};

void on_error(png_structp p, png_const_charp msg) {
  // libpng requires that an error handler does not return. The text is stored first because the
  // jump goes straight to the latest setjmp on this png, and the callers there report io->error.
  auto* io = static_cast<PngIo*>(png_get_error_ptr(p));
  if (io) io->error = msg ? msg : "PNG error";
  png_longjmp(p, 1);
}
void on_warning(png_structp, png_const_charp) {}

void read_fn(png_structp p, png_bytep data, png_size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(p));
  // Since pos never passes the size, the subtraction cannot wrap. ran_out must be set before
  // png_error, which does not come back; run_read uses it to tell a cut stream from a damaged one.
  if (io->in.size() - io->pos < n) {
    io->ran_out = true;
    png_error(p, "Unexpected end of PNG data");
  }
  std::memcpy(data, io->in.data() + io->pos, n);
  io->pos += n;
}
void write_fn(png_structp p, png_bytep data, png_size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(p));
  io->out.append(reinterpret_cast<const char*>(data), n);
}
// Has to exist although it does nothing: given a null flush function, libpng falls back to its
// own, which treats the io pointer as a FILE.
void flush_fn(png_structp) {}

// APNG frame count: an acTL chunk ahead of the first IDAT.
std::uint32_t apng_frames(std::string_view b) {
  ByteReader r(b);
  std::size_t off = 8;
  while (r.has(off, 8)) {
    const std::uint32_t len = r.be32(off);
    std::string_view type = b.substr(off + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    if (type == "acTL" && len >= 8 && r.has(off + 8, 8)) {
      const std::uint32_t n = r.be32(off + 8);
      return n ? n : 1;
    }
    if (len > b.size()) break;
    // A chunk is length, type, body and CRC, so 12 bytes on top of its body: IHDR at 8 with 13
    // bytes of body leads to the next chunk at 33.
    off += std::size_t{len} + 12;
  }
  return 1;
}

// The colours gAMA and cHRM give, as browsers take them without an sRGB or iCCP chunk. A gamma
// of 1/2.2 is what sRGB writers put beside their sRGB chunk for readers without one: sRGB's own
// curve.
std::optional<ColourDescription> gamma_and_chromaticities(png_structp png, png_infop info) {
  constexpr png_fixed_point kGammaOneOver22 = 45455;
  ColourDescription d;
  bool any = false;
  png_fixed_point gamma = 0;
  // Gamma is stored times 100000. Within 500 of 45455, so from 44955 to 45955, it is taken as
  // sRGB's curve and no gamma is recorded.
  if (png_get_gAMA_fixed(png, info, &gamma) && gamma > 0 && std::abs(gamma - kGammaOneOver22) > 500) {
    d.transfer = Transfer::Gamma;
    // The chunk holds the encoding exponent and the transfer needs its inverse: 55556 becomes
    // about 1.8.
    d.gamma = 100000.0 / gamma;
    any = true;
  }
  png_fixed_point wx, wy, rx, ry, gx, gy, bx, by;
  if (png_get_cHRM_fixed(png, info, &wx, &wy, &rx, &ry, &gx, &gy, &bx, &by)) {
    auto f = [](png_fixed_point v) { return v / 100000.0; };
    d.primaries = Chromaticities{f(rx), f(ry), f(gx), f(gy), f(bx), f(by), f(wx), f(wy)};
    any = true;
  }
  if (!any) return std::nullopt;
  return d;
}

// What must outlast a longjmp lives here and not in run_read's frame, because a jump runs no
// destructors of the frames it skips and may leave changed locals indeterminate. The callers hold
// it on the heap, and its destructor frees libpng's structures whether the read worked or not.
struct ReadState {
  PngIo io;
  png_structp png = nullptr;
  png_infop info = nullptr;
  DecodedImage out;
  std::vector<png_bytep> rows;
  ImageHeader header;
  int orientation = 1;
  std::string icc;                             // the iCCP profile
  std::optional<ColourDescription> described;  // gAMA/cHRM, where there is neither iCCP nor sRGB
  ~ReadState() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

bool allocate(ReadState* s, std::uint32_t w, std::uint32_t h, ColorType c) {
  // png_read_image writes every pixel (each pass its own) or fails.
  auto img = make_image(w, h, c, Fill::ByDecoder);
  if (!img) {
    s->io.error = img.error();
    s->io.too_large = img.error_kind() == ErrorKind::TooLarge;
    return false;
  }
  s->out = std::move(*img);
  const std::size_t stride = std::size_t{w} * pixel_bytes(c);
  s->rows.resize(h);
  for (std::uint32_t y = 0; y < h; ++y) s->rows[y] = s->out.data.data() + y * stride;
  return true;
}

bool run_read(ReadState* s, bool header_only, StreamEnd end = StreamEnd::Tolerated) {
  s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s->io, on_error, on_warning);
  if (!s->png) {
    s->io.error = "Cannot create the PNG reader";
    return false;
  }
  s->info = png_create_info_struct(s->png);
  if (!s->info) {
    s->io.error = "Cannot create the PNG reader";
    return false;
  }
  // From here on a libpng error lands on this line with a non-zero value, and the text on_error
  // stored is what the caller reports.
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_read_fn(s->png, &s->io, read_fn);
  png_set_chunk_malloc_max(s->png, 64u << 20);
  png_read_info(s->png, s->info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, type = 0, interlace = 0;
  png_get_IHDR(s->png, s->info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
#ifdef PNG_eXIf_SUPPORTED
  png_uint_32 exif_len = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(s->png, s->info, &exif_len, &exif) && exif && exif_len) {
    s->orientation = exif_orientation(std::string_view(reinterpret_cast<const char*>(exif), exif_len));
  }
#endif
  s->header.format = ImageFormat::PNG;
  // Orientations that swap the sides report them as shown: a stored 400x300 picture with
  // orientation 6 has header sides 300x400. w and h stay as stored, since the pixels are read that
  // way.
  s->header.width = orientation_swaps_sides(s->orientation) ? h : w;
  s->header.height = orientation_swaps_sides(s->orientation) ? w : h;
  s->header.frames = apng_frames(s->io.in);
  if (header_only) return true;

  png_charp icc_name = nullptr;
  png_bytep icc = nullptr;
  png_uint_32 icc_len = 0;
  int icc_method = 0;
  // A profile outranks the other colour chunks, and gAMA and cHRM count only when there is no sRGB
  // chunk either, so at most one of icc and described is filled.
  if (png_get_iCCP(s->png, s->info, &icc_name, &icc_method, &icc, &icc_len) && icc && icc_len)
    s->icc.assign(reinterpret_cast<const char*>(icc), icc_len);
  else if (!png_get_valid(s->png, s->info, PNG_INFO_sRGB)) s->described = gamma_and_chromaticities(s->png, s->info);
  const bool trns = png_get_valid(s->png, s->info, PNG_INFO_tRNS);
  // These transforms bring palettes, low-bit grey and transparency keys to plain channels of 8 or
  // 16 bits. They must be requested before png_read_update_info, after which the channel, depth
  // and row size getters describe the output and not the file.
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s->png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(s->png);
  if (trns) png_set_tRNS_to_alpha(s->png);
  if (depth == 16) png_set_swap(s->png);  // native (little-endian) samples
  png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  const int channels = png_get_channels(s->png, s->info);
  const int out_depth = png_get_bit_depth(s->png, s->info);
  ColorType c;
  const bool wide = out_depth == 16;
  switch (channels) {
    case 1: c = wide ? ColorType::L16 : ColorType::L8; break;
    case 2: c = wide ? ColorType::LA16 : ColorType::LA8; break;
    case 3: c = wide ? ColorType::RGB16 : ColorType::RGB8; break;
    case 4: c = wide ? ColorType::RGBA16 : ColorType::RGBA8; break;
    default: s->io.error = "Unsupported PNG layout"; return false;
  }
  // png_read_image writes this many bytes per row, so a size other than the packed stride would
  // not fit the rows set up by allocate.
  if (png_get_rowbytes(s->png, s->info) != std::size_t{w} * pixel_bytes(c)) {
    s->io.error = "Unsupported PNG layout";
    return false;
  }
  if (!allocate(s, w, h, c)) return false;
  png_read_image(s->png, s->rows.data());
  // The end of the file (trailing chunks, their CRCs) does not matter once the pixels are in,
  // unless the stream must be whole: then it must reach its IEND chunk.
  if (end == StreamEnd::Required) {
    // Replaces the jump target set earlier, as an error in the trailing chunks must not throw away
    // the finished pixels. Only running out of data fails here; a bad CRC or another fault clears
    // the message and still counts as success.
    if (setjmp(png_jmpbuf(s->png))) {
      if (s->io.ran_out) return false;
      s->io.error.clear();
      return true;
    }
    png_read_end(s->png, nullptr);
  }
  return true;
}

// The writers' counterpart of ReadState. rows points into pixels owned by the caller, which must
// stay put until the write has returned.
struct WriteState {
  PngIo io;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_const_bytep> rows;
  ~WriteState() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

bool start_write(WriteState* s) {
  s->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s->io, on_error, on_warning);
  if (!s->png) {
    s->io.error = "Cannot create the PNG writer";
    return false;
  }
  s->info = png_create_info_struct(s->png);
  if (!s->info) {
    s->io.error = "Cannot create the PNG writer";
    return false;
  }
  return true;
}

bool run_write_full(WriteState* s, std::uint32_t width, std::uint32_t height, ColorType color, int level) {
  // setjmp has to be in a function that is still running when libpng jumps, so each writer sets
  // its own and start_write, which has returned by then, does not.
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_write_fn(s->png, &s->io, write_fn, flush_fn);
  int type = PNG_COLOR_TYPE_RGB_ALPHA;
  switch (color) {
    case ColorType::L8:
    case ColorType::L16: type = PNG_COLOR_TYPE_GRAY; break;
    case ColorType::LA8:
    case ColorType::LA16: type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case ColorType::RGB8:
    case ColorType::RGB16: type = PNG_COLOR_TYPE_RGB; break;
    default: break;
  }
  const int depth = bytes_per_sample(color) * 8;
  png_set_IHDR(s->png, s->info, width, height, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(s->png, level);
  png_set_filter(s->png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);  // adaptive
  png_write_info(s->png, s->info);
  // libpng wants write transforms after png_write_info. The samples are in native order and PNG
  // stores them big-endian.
  if (depth == 16) png_set_swap(s->png);
  png_write_image(s->png, const_cast<png_bytepp>(s->rows.data()));
  png_write_end(s->png, s->info);
  return true;
}

// `spent`: the mapped buffer the rows point into, given back as the rows are compressed
// (libpng copies each row before it filters it); null to keep it.
bool run_write_palette(WriteState* s, std::uint32_t w, std::uint32_t h, const png_color* rgb, const png_byte* alpha,
                       int entries, bool with_trns, std::uint8_t* spent) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_write_fn(s->png, &s->io, write_fn, flush_fn);
  png_set_IHDR(s->png, s->info, w, h, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(s->png, s->info, rgb, entries);
  // An opaque palette goes without tRNS, which saves the chunk; otherwise alpha holds one byte for
  // each palette entry.
  if (with_trns) png_set_tRNS(s->png, s->info, alpha, entries, nullptr);
  png_write_info(s->png, s->info);
  constexpr std::size_t kSpentStep = std::size_t{1} << 20;
  std::size_t released = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    png_write_row(s->png, s->rows[y]);
    const std::size_t done = std::size_t{y + 1} * w;
    // Pages are given back in steps of at least 1 MiB, not per row: at a width of 4096 that is
    // every 256 rows. Only rows already passed to png_write_row are covered, and they must not be
    // read again.
    if (spent && done - released >= kSpentStep) {
      release_pages(spent, done);
      released = done;
    }
  }
  png_write_end(s->png, s->info);
  return true;
}

// Room for a PNG of raw rows of `row_bytes`: deflate never grows them by much, and pages of
// the reservation that are never written cost no memory.
void reserve_output(PngIo& io, std::uint32_t height, std::size_t row_bytes) {
  // Each row has one filter byte in front. 1000x1000 RGBA8 gives 4001000 raw bytes and, with the
  // margin of 1/64 and 64 KiB, a reservation of 4129051.
  const std::size_t raw = std::size_t{height} * (row_bytes + 1);
  try {
    io.out.reserve(raw + raw / 64 + (1u << 16));
    advise_huge_pages(io.out.data(), io.out.capacity());
  } catch (const std::bad_alloc&) {}  // it grows as it must
}

}  // namespace

Result<ImageHeader> header_png(std::string_view bytes) {
  auto s = std::make_unique<ReadState>();
  s->io.in = bytes;
  if (!run_read(s.get(), true)) return make_error(s->io.error);
  return s->header;
}

Result<DecodedImage> decode_png(std::string_view bytes, StreamEnd end) {
  auto s = std::make_unique<ReadState>();
  s->io.in = bytes;
  // A cut stream becomes the incomplete-source error only when the whole stream is required;
  // otherwise missing pixel data is an ordinary failure carrying the stored message.
  if (!run_read(s.get(), false, end))
    return end == StreamEnd::Required && s->io.ran_out
               ? incomplete_source_error()
               : make_error(s->io.error, s->io.too_large ? ErrorKind::TooLarge : ErrorKind::Failed);
  if (s->described) convert_to_srgb(s->out, *s->described);
  else convert_to_srgb(s->out, s->icc);
  // Turning the pixels last gives the image the sides header_png reports.
  apply_orientation(s->out, s->orientation);
  return std::move(s->out);
}

Result<std::string> encode_png(const DecodedImage& img) {
  auto s = std::make_unique<WriteState>();
  if (!start_write(s.get())) return make_error(s->io.error);
  const std::size_t stride = std::size_t{img.width} * pixel_bytes(img.color);
  s->rows.resize(img.height);
  for (std::uint32_t y = 0; y < img.height; ++y) s->rows[y] = img.data.data() + y * stride;
  reserve_output(s->io, img.height, stride);
  if (!run_write_full(s.get(), img.width, img.height, img.color, 6)) return make_error(s->io.error);
  return std::move(s->io.out);
}

Result<std::string> encode_png_palette(const DecodedImage& img, int quality, int threads) {
  const DecodedImage& rgba = img;  // the quantiser reads any colour type as RGBA8
  auto q = quantize_image(img, quality, threads);
  if (!q) return q.failure();
  const auto& palette = q->palette;
  PixelBuffer& indices = q->indices;
  // quantize_image refuses palettes of more than 256 entries, so both arrays are large enough.
  png_color rgb[256];
  png_byte alpha[256];
  bool translucent = false;
  for (std::size_t i = 0; i < palette.size(); ++i) {
    rgb[i] = png_color{palette[i].r, palette[i].g, palette[i].b};
    alpha[i] = palette[i].a;
    if (alpha[i] < 255) translucent = true;
  }
  auto s = std::make_unique<WriteState>();
  if (!start_write(s.get())) return make_error(s->io.error);
  s->rows.resize(rgba.height);
  for (std::uint32_t y = 0; y < rgba.height; ++y) s->rows[y] = indices.data() + std::size_t{y} * rgba.width;
  reserve_output(s->io, rgba.height, rgba.width);
  // A buffer this large is a mapping of its own (PixelAllocator), whose pages can go as they are written.
  std::uint8_t* spent = indices.size() >= kHugePageWorthy ? indices.data() : nullptr;
  if (!run_write_palette(s.get(), rgba.width, rgba.height, rgb, alpha, static_cast<int>(palette.size()), translucent,
                         spent)) {
    return make_error(s->io.error);
  }
  return std::move(s->io.out);
}

namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1A\n", 8);

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint8_t(b[at + 3]);
}

// An iCCP chunk before the image data.
bool png_icc(std::string_view b) {
  if (b.size() < 8 || b.substr(0, 8) != kPngSignature) return false;
  // Eight bytes must remain for length and type. The length is not compared with the file: an
  // oversized one moves i past the end and finishes the loop.
  for (std::size_t i = 8; i + 8 <= b.size();) {
    const std::uint32_t len = be32(b, i);
    const std::string_view type = b.substr(i + 4, 4);
    if (type == "iCCP") return true;
    if (type == "IDAT" || type == "IEND") return false;
    i += 12 + std::size_t(len);
  }
  return false;
}

}  // namespace

extern constinit const ImageCodec kPngCodec{
    .format = ImageFormat::PNG,
    .name = "png",
    .matches = [](std::string_view b) { return b.starts_with(kPngSignature); },
    .read_header = header_png,
    .decode = [](std::string_view b, StreamEnd end) { return decode_png(b, end); },
    .encode =
        [](const DecodedImage& image, int q, const EncodeOptions& opts) {
          // A failed palette attempt, for instance when the quantiser cannot reach the quality, is
          // not an error: the full-colour writer takes over.
          if (palette_path_applies(image.width, image.height, q)) {
            auto pal = encode_png_palette(image, q, opts.threads);
            if (pal) return pal;
          }
          return encode_png(image);
        },
    // q 0 asks for a range the quantiser refuses, so it is full colour too.
    .quality_key = [](std::uint32_t w, std::uint32_t h,
                      int q) { return palette_path_applies(w, h, q) && q > 0 ? q : -1; },
    .holds_cmyk_or_icc = png_icc,
    .decode_cost = {20, 2},
    .encode_work = {.cost = {100, 200}, .working_factor = 2.0},
    // The palette's histogram, remap and deflate grow with the detail of the picture.
    .palette_encode_work = EncodeWork{.cost = {94, 225}, .working_factor = 1.1},
};

}  // namespace qv::codec

namespace qv {

Result<std::string> encode_png_rgba8(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, int level) {
  auto s = std::make_unique<codec::WriteState>();
  if (!codec::start_write(s.get())) return make_error(s->io.error);
  const std::size_t stride = std::size_t{width} * 4;
  s->rows.resize(height);
  for (std::uint32_t y = 0; y < height; ++y) s->rows[y] = rgba + y * stride;
  if (!codec::run_write_full(s.get(), width, height, ColorType::RGBA8, level)) return make_error(s->io.error);
  return std::move(s->io.out);
}

Result<RgbaImage8> decode_png_rgba8(std::string_view bytes, std::uint32_t max_side) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return make_error(image.message);
  image.format = PNG_FORMAT_RGBA;
  // The sides are known from the header, so an oversized picture is refused before its pixels are
  // allocated. Leaving without png_image_finish_read needs png_image_free.
  if (image.width == 0 || image.height == 0 || image.width > max_side || image.height > max_side) {
    png_image_free(&image);
    return make_error("The PNG is empty or too large");
  }
  RgbaImage8 out;
  out.width = image.width;
  out.height = image.height;
  // PNG_IMAGE_SIZE depends on image.format, so the format must be set before this; RGBA gives
  // width * height * 4 bytes, which matches the packed rows a row stride of 0 asks for.
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return make_error(message);
  }
  return out;
}

}  // namespace qv
