// TIFF through libtiff on memory buffers: first-page decode (direct for plain grey/RGB strips,
// libtiff's RGBA reader for everything else), page count, and the Deflate + predictor writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "core/fs.h"
#include "engine/codecs/image_codec.h"
#include "engine/codecs/internal.h"

namespace qv::codec {
namespace {

// A byte buffer libtiff reads from or writes into.
struct Mem {
  // in is borrowed and must outlive the TIFF handle; out grows as libtiff writes. Which of in, out
  // and fd is used follows from fd and writing, with fd first.
  std::string_view in;
  std::string out;
  bool writing = false;
  toff_t pos = 0;
  std::string error;
  int fd = -1;  // reading from an open file instead, a piece at a time
  toff_t fd_size = 0;
  toff_t size() const { return fd >= 0 ? fd_size : writing ? out.size() : in.size(); }
};

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<Mem*>(h);
  // pread takes its position from pos and leaves the descriptor's own offset alone, so the caller
  // can go on using it. A call cut off by a signal is repeated, and a short read is passed on as
  // it is.
  if (m->fd >= 0) {
    if (n <= 0 || m->pos >= m->fd_size) return 0;
    ssize_t got;
    do got = ::pread(m->fd, buf, static_cast<size_t>(n), static_cast<off_t>(m->pos));
    while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    m->pos += static_cast<toff_t>(got);
    return static_cast<tmsize_t>(got);
  }
  const char* base = m->writing ? m->out.data() : m->in.data();
  if (n <= 0 || m->pos >= m->size()) return 0;
  // Near the end only the rest is handed over: at pos 90 of 100 bytes a request for 64 returns 10.
  const toff_t take = std::min<toff_t>(static_cast<toff_t>(n), m->size() - m->pos);
  std::memcpy(buf, base + m->pos, take);
  m->pos += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t mem_write(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<Mem*>(h);
  if (!m->writing || n < 0) return -1;
  // libtiff goes back to patch offsets it has written, so a write may overwrite, extend or do
  // both. resize fills with zeros any gap that a seek past the end left.
  const toff_t end = m->pos + static_cast<toff_t>(n);
  if (end > m->out.size()) m->out.resize(end);
  std::memcpy(m->out.data() + m->pos, buf, static_cast<std::size_t>(n));
  m->pos = end;
  return n;
}
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<Mem*>(h);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = m->pos;
  else if (whence == SEEK_END) base = m->size();
  // toff_t is unsigned, so a step back arrives as a huge value; through int64_t it is negative
  // again, and SEEK_CUR at 100 with -20 gives 80.
  const auto target = static_cast<long long>(base) + static_cast<long long>(static_cast<std::int64_t>(off));
  // A reader may not go past the end, but a writer may, up to 1 TiB, because mem_write fills in
  // the gap.
  if (target < 0 || (!m->writing && static_cast<toff_t>(target) > m->size()) || target > (1ll << 40)) {
    return static_cast<toff_t>(-1);
  }
  m->pos = static_cast<toff_t>(target);
  return m->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<Mem*>(h)->size(); }
int mem_map(thandle_t h, void** base, toff_t* size) {
  auto* m = static_cast<Mem*>(h);
  // Input in memory is handed to libtiff whole, which then reads in place. Output is not, as its
  // buffer moves when it grows, and a descriptor has no buffer; 0 sends libtiff to mem_read.
  if (m->writing || m->fd >= 0) return 0;
  *base = const_cast<char*>(m->in.data());
  *size = m->in.size();
  return 1;
}
void mem_unmap(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<Mem*>(user);
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  // The first message is kept, as later ones tend to follow from it. Returning 1 tells libtiff
  // that the message is handled, so its global handler prints nothing.
  if (m->error.empty()) m->error = (module && *module) ? std::string(module) + ": " + buf : std::string(buf);
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// libtiff keeps the pointer to m and calls back through it, even on closing, so m must stay at its
// address and outlive the handle; the callers declare Mem before TiffPtr for that. The result is
// null when opening fails, with any reported reason in m.error.
TiffPtr open_tiff(Mem& m, const char* mode) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kDecodeBudgetBytes));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &m);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &m);
  TIFF* t = TIFFClientOpenExt("memory", mode, &m, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                              mem_unmap, opts);
  TIFFOpenOptionsFree(opts);
  return TiffPtr(t);
}

std::string error_or(const Mem& m, const char* fallback) { return m.error.empty() ? fallback : m.error; }

int orientation_tag(TIFF* t) {
  uint16_t o = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &o);
  // Callers index a table and choose a rotation by this value, so anything outside 1 to 8 becomes
  // 1.
  return (o >= 1 && o <= 8) ? o : 1;
}

void unpremultiply8(DecodedImage& img) {
  if (img.color != ColorType::RGBA8 && img.color != ColorType::LA8) return;
  const unsigned n = channels_of(img.color);
  for (std::size_t i = 0; i + n <= img.data.size(); i += n) {
    const unsigned a = img.data[i + n - 1];
    // At alpha 0 no colour is left to recover, and at 255 nothing changes.
    if (a == 0 || a == 255) continue;
    // Adding a / 2 rounds to nearest: 64 at alpha 128 gives (16320 + 64) / 128 = 128. A colour
    // above its alpha would pass 255, such as 200 at 100 giving 510, so it is capped.
    for (unsigned c = 0; c + 1 < n; ++c)
      img.data[i + c] = static_cast<std::uint8_t>(std::min(255u, (img.data[i + c] * 255u + a / 2) / a));
  }
}
void unpremultiply16(DecodedImage& img) {
  if (img.color != ColorType::RGBA16 && img.color != ColorType::LA16) return;
  const unsigned n = channels_of(img.color);
  auto* p = reinterpret_cast<std::uint16_t*>(img.data.data());
  const std::size_t count = img.data.size() / 2;
  for (std::size_t i = 0; i + n <= count; i += n) {
    const std::uint32_t a = p[i + n - 1];
    if (a == 0 || a == 65535) continue;
    // 32 bits are just enough: 65535 * 65535 + 32767 is 4294868992, under the limit of 4294967295.
    for (unsigned c = 0; c + 1 < n; ++c)
      p[i + c] = static_cast<std::uint16_t>(std::min<std::uint32_t>(65535u, (p[i + c] * 65535u + a / 2) / a));
  }
}

// Grey or RGB, 8 or 16 bits, unsigned, interleaved strips: read as they are.
Result<DecodedImage> read_direct(TIFF* t, Mem& m, std::uint32_t w, std::uint32_t h, uint16_t spp, uint16_t bps,
                                 bool premultiplied) {
  ColorType c;
  const bool wide = bps == 16;
  switch (spp) {
    case 1: c = wide ? ColorType::L16 : ColorType::L8; break;
    case 2: c = wide ? ColorType::LA16 : ColorType::LA8; break;
    case 3: c = wide ? ColorType::RGB16 : ColorType::RGB8; break;
    // decode_tiff lets only 1 to 4 samples through to here, so the default is 4.
    default: c = wide ? ColorType::RGBA16 : ColorType::RGBA8; break;
  }
  auto img = make_image(w, h, c);
  if (!img) return img;
  const std::size_t stride = std::size_t{w} * pixel_bytes(c);
  // TIFFReadScanline writes this many bytes for each row, so any other size would not fit the
  // stride.
  if (static_cast<std::size_t>(TIFFScanlineSize64(t)) != stride) return make_error("Unsupported TIFF layout");
  // Compressed strips decode from the top down, so reading the rows in order avoids starting a
  // strip again.
  for (std::uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(t, img->data.data() + y * stride, y, 0) < 0) {
      return make_error(error_or(m, "Cannot read TIFF data"));
    }
  }
  if (premultiplied) {
    unpremultiply8(*img);
    unpremultiply16(*img);
  }
  return img;
}

// Any other layout libtiff understands, as 8-bit RGBA in stored row order.
Result<DecodedImage> read_rgba(TIFF* t, Mem& m, std::uint32_t w, std::uint32_t h, int orientation) {
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(t, emsg)) return make_error(std::string("TIFF: ") + emsg);
  auto img = make_image(w, h, ColorType::RGBA8);
  if (!img) return img;
  TIFFRGBAImage rgba;
  if (!TIFFRGBAImageBegin(&rgba, t, 1, emsg)) return make_error(std::string("TIFF: ") + emsg);
  // Ask for the file's own row order (its unrotated counterpart), so no flip happens here; we orient later.
  static const uint16_t kStored[9] = {1, 1, 2, 3, 4, 1, 2, 3, 4};
  // libtiff's RGBA reader flips but does not transpose, and treats 5 to 8 like 1 to 4. Orientation
  // 6 therefore asks for 2, and apply_orientation later does the whole turn. Entry 0 is filler, as
  // orientation_tag gives 1 to 8.
  rgba.req_orientation = kStored[orientation];
  const int ok = TIFFRGBAImageGet(&rgba, reinterpret_cast<uint32_t*>(img->data.data()), w, h);
  // Called before ok is tested, so what TIFFRGBAImageBegin allocated is freed on failure too.
  TIFFRGBAImageEnd(&rgba);
  if (!ok) return make_error(error_or(m, "Cannot read TIFF data"));
  // The raster holds ABGR words; in memory on little-endian that is R, G, B, A. Alpha comes premultiplied.
  uint16_t extra = 0;
  uint16_t* kinds = nullptr;
  if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra, &kinds) && extra > 0) unpremultiply8(*img);
  return img;
}

// 32-bit float grey or RGB (with alpha), interleaved strips: 0..1 scaled to 16 bits, out of range clamped.
Result<DecodedImage> read_float(TIFF* t, Mem& m, std::uint32_t w, std::uint32_t h, uint16_t spp) {
  const ColorType c = spp == 1   ? ColorType::L16
                      : spp == 2 ? ColorType::LA16
                      : spp == 3 ? ColorType::RGB16
                                 : ColorType::RGBA16;
  auto img = make_image(w, h, c);
  if (!img) return img;
  const std::size_t samples = std::size_t{w} * spp;
  if (static_cast<std::size_t>(TIFFScanlineSize64(t)) != samples * sizeof(float))
    return make_error("Unsupported TIFF layout");
  std::vector<float> row(samples);
  auto* out = reinterpret_cast<std::uint16_t*>(img->data.data());
  for (std::uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(t, row.data(), y, 0) < 0) return make_error(error_or(m, "Cannot read TIFF data"));
    for (std::size_t i = 0; i < samples; ++i) {
      const float v = row[i];
      const float clamped = v > 0.f ? (v < 1.f ? v : 1.f) : 0.f;  // NaN reads as 0
      // Adding 0.5 rounds to nearest as the cast cuts off: 0.5 becomes 32768, and 1 becomes
      // 65535.5 and then 65535, so the value stays in range.
      out[y * samples + i] = static_cast<std::uint16_t>(clamped * 65535.f + 0.5f);
    }
  }
  return img;
}

struct Page {
  std::uint32_t w = 0, h = 0;
  int orientation = 1;
};

Result<Page> page_of(TIFF* t, Mem& m) {
  Page p;
  // These two tags have no default, so a file without them is refused.
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.h)) {
    return make_error(error_or(m, "TIFF without image size"));
  }
  if (p.w == 0 || p.h == 0) return make_error("The TIFF has zero width or height");
  p.orientation = orientation_tag(t);
  return p;
}

// Opens `bytes` for reading into `t` (`m` must outlive it) and reads its first page.
Result<Page> open_first_page(std::string_view bytes, Mem& m, TiffPtr& t) {
  // Must be set before open_tiff, which reads the header at once.
  m.in = bytes;
  t = open_tiff(m, "r");
  if (!t) return make_error(error_or(m, "Invalid TIFF data"));
  return page_of(t.get(), m);
}

}  // namespace

Result<ImageHeader> header_tiff(std::string_view bytes) {
  Mem m;
  TiffPtr t;
  auto p = open_first_page(bytes, m, t);
  if (!p) return p.failure();
  ImageHeader h;
  h.format = ImageFormat::TIFF;
  const bool swap = orientation_swaps_sides(p->orientation);
  h.width = swap ? p->h : p->w;
  h.height = swap ? p->w : p->h;
  // libtiff counts by following the chain of directories; each one is taken as a frame, and the
  // result is at least 1.
  h.frames = std::max<tdir_t>(1, TIFFNumberOfDirectories(t.get()));
  return h;
}

// Reads only the pieces libtiff asks for through pread, so the file need not be in memory. fd
// stays open and belongs to the caller.
Result<ImageHeader> header_tiff_fd(int fd, std::uint64_t size) {
  Mem m;
  m.fd = fd;
  m.fd_size = size;
  TiffPtr t = open_tiff(m, "r");
  if (!t) return make_error(error_or(m, "Invalid TIFF data"));
  auto p = page_of(t.get(), m);
  if (!p) return p.failure();
  ImageHeader h;
  h.format = ImageFormat::TIFF;
  const bool swap = orientation_swaps_sides(p->orientation);
  h.width = swap ? p->h : p->w;
  h.height = swap ? p->w : p->h;
  h.frames = std::max<tdir_t>(1, TIFFNumberOfDirectories(t.get()));
  return h;
}

}  // namespace qv::codec

namespace qv {

Result<TiffLayout> read_tiff_layout_file(const std::filesystem::path& path) {
  using namespace codec;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; the fstat
  // check below then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  // Declared before m and t and so destroyed after them, which keeps the descriptor open while
  // TIFFClose runs.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return make_error("Not a regular file");
  Mem m;
  m.fd = fd;
  m.fd_size = static_cast<toff_t>(st.st_size);
  TiffPtr t = open_tiff(m, "r");
  if (!t) return make_error(error_or(m, "Invalid TIFF data"));
  uint16_t spp = 1, bps = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT,
           compression = COMPRESSION_NONE, extra = 0;
  uint16_t* kinds = nullptr;
  uint32_t icc_len = 0;
  void* icc = nullptr;
  // The Defaulted calls fill in the standard's value for a missing tag. Photometric has no
  // default, so has_photometric records whether it was there.
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(t.get(), TIFFTAG_EXTRASAMPLES, &extra, &kinds);
  const bool has_photometric = TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  TiffLayout l;
  l.upright = orientation_tag(t.get()) == ORIENTATION_TOPLEFT;
  l.palette = has_photometric && photometric == PHOTOMETRIC_PALETTE;
  l.alpha = extra > 0;
  l.icc = TIFFGetField(t.get(), TIFFTAG_ICCPROFILE, &icc_len, &icc) && icc_len > 0;
  const bool lossless = compression == COMPRESSION_NONE || compression == COMPRESSION_LZW ||
                        compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE ||
                        compression == COMPRESSION_PACKBITS || compression == COMPRESSION_CCITTRLE ||
                        compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
  const bool colour = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE ||
                      photometric == PHOTOMETRIC_RGB || l.palette;
  // Palette images may have up to 8 bits per index; the others need 8 or 16 bits per sample, or 1
  // bit when there is a single sample.
  const bool depth = l.palette ? bps <= 8 : (bps == 8 || bps == 16 || (bps == 1 && spp == 1));
  l.common = has_photometric && lossless && colour && depth && format == SAMPLEFORMAT_UINT &&
             (planar == PLANARCONFIG_CONTIG || spp == 1) && !TIFFIsTiled(t.get());
  return l;
}

}  // namespace qv

namespace qv::codec {

Result<DecodedImage> decode_tiff(std::string_view bytes) {
  Mem m;
  TiffPtr t;
  auto p = open_first_page(bytes, m, t);
  if (!p) return p.failure();
  uint16_t spp = 1, bps = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLEFORMAT, &format);
  const bool has_photometric = TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  uint16_t extra = 0;
  uint16_t* kinds = nullptr;
  TIFFGetField(t.get(), TIFFTAG_EXTRASAMPLES, &extra, &kinds);
  // kinds belongs to libtiff and stays valid while t is open. The first extra sample decides, as
  // it is the one read as alpha.
  const bool premultiplied = extra > 0 && kinds && kinds[0] == EXTRASAMPLE_ASSOCALPHA;
  // White-is-zero grey does not count here, because its samples would need inverting; read_rgba
  // takes it.
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK && (spp == 1 || (spp == 2 && extra == 1));
  const bool rgb = photometric == PHOTOMETRIC_RGB && (spp == 3 || (spp == 4 && extra == 1));
  const bool direct = has_photometric && (grey || rgb) && (bps == 8 || bps == 16) && planar == PLANARCONFIG_CONTIG &&
                      format == SAMPLEFORMAT_UINT && !TIFFIsTiled(t.get());
  const bool floats = has_photometric && (grey || rgb) && bps == 32 && planar == PLANARCONFIG_CONTIG &&
                      format == SAMPLEFORMAT_IEEEFP && !TIFFIsTiled(t.get());
  Result<DecodedImage> img = direct   ? read_direct(t.get(), m, p->w, p->h, spp, bps, premultiplied)
                             : floats ? read_float(t.get(), m, p->w, p->h, spp)
                                      : read_rgba(t.get(), m, p->w, p->h, p->orientation);
  // read_float leaves alpha premultiplied, while the other two readers have already undone it.
  if (img && floats && premultiplied) unpremultiply16(*img);
  if (!img) return img;
  uint32_t icc_len = 0;
  void* icc = nullptr;
  if (TIFFGetField(t.get(), TIFFTAG_ICCPROFILE, &icc_len, &icc) && icc && icc_len)
    convert_to_srgb(*img, std::string_view(static_cast<const char*>(icc), icc_len));
  // The orientation comes last, and gives the sides that header_tiff reports.
  apply_orientation(*img, p->orientation);
  return img;
}

Result<std::string> encode_tiff(const DecodedImage& src, bool deflate) {
  // Grey 8, RGB 8/16 and RGBA 8/16 are written as they are; every other type as RGBA 8.
  DecodedImage converted;
  // img points at src or at converted, which is declared outside the switch so that it lives as
  // long as the pointer.
  const DecodedImage* img = &src;
  switch (src.color) {
    case ColorType::L8:
    case ColorType::RGB8:
    case ColorType::RGBA8:
    case ColorType::RGB16:
    case ColorType::RGBA16: break;
    default:
      converted = to_rgba8(src);
      img = &converted;
      break;
  }
  Mem m;
  m.writing = true;
  // The l in the mode asks for a little-endian file.
  TiffPtr t = open_tiff(m, "wl");
  if (!t) return make_error(error_or(m, "Cannot start the TIFF writer"));
  const uint16_t spp = static_cast<uint16_t>(channels_of(img->color));
  const uint16_t bps = static_cast<uint16_t>(bytes_per_sample(img->color) * 8);
  bool ok = TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, img->width) &&
            TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, img->height) &&
            TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, spp) && TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, bps) &&
            TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(t.get(), TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  if (ok && has_alpha(img->color)) {
    const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
    ok = TIFFSetField(t.get(), TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  if (ok && deflate) {
    // The compression must be set first: libtiff knows the quality and predictor tags only once
    // the Deflate codec is in place.
    ok = TIFFSetField(t.get(), TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
         TIFFSetField(t.get(), TIFFTAG_ZIPQUALITY, 6) && TIFFSetField(t.get(), TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  } else if (ok) {
    ok = TIFFSetField(t.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  }
  // The default strip size is worked out from the row size, so the width, samples and depth must
  // be set by now.
  ok = ok && TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t.get(), 0));
  const std::size_t stride = std::size_t{img->width} * pixel_bytes(img->color);
  std::vector<std::uint8_t> row(stride);
  for (std::uint32_t y = 0; ok && y < img->height; ++y) {
    // The predictor works in place, so hand libtiff a copy of the row.
    std::memcpy(row.data(), img->data.data() + y * stride, stride);
    ok = TIFFWriteScanline(t.get(), row.data(), y, 0) >= 0;
  }
  ok = ok && TIFFWriteDirectory(t.get());
  if (!ok) return make_error(error_or(m, "TIFF encoding failed"));
  // The file must be closed before out is used, because closing can still write to it. An error
  // from that last step shows only in m.error, which is why it is tested afterwards.
  TIFF* raw = t.release();
  TIFFClose(raw);
  if (!m.error.empty()) return make_error(m.error);
  return std::move(m.out);
}

namespace {

// An ICC profile or separated (CMYK) samples in the first directory.
bool tiff_cmyk_or_icc(std::string_view b) {
  if (b.size() < 8 ||
      (b.substr(0, 4) != std::string_view("II*\0", 4) && b.substr(0, 4) != std::string_view("MM\0*", 4)))
    return false;
  const bool le = b[0] == 'I';
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return le ? std::uint8_t(b[at]) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8)
              : (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint8_t(b[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return le ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
  };
  const std::size_t ifd = u32(4);
  if (ifd + 2 > b.size()) return false;
  const std::uint32_t n = u16(ifd);
  // An entry must fit whole before it is read: with the directory at 8, entry 0 needs 22 bytes.
  for (std::uint32_t k = 0; k < n && ifd + 2 + 12 * (k + 1) <= b.size(); ++k) {
    const std::size_t e = ifd + 2 + 12 * k;
    const std::uint32_t tag = u16(e);
    if (tag == 34675) return true;                   // ICC profile
    // A 16-bit value sits at the start of the entry's value field, 8 bytes in, in both byte
    // orders.
    if (tag == 262 && u16(e + 8) == 5) return true;  // photometric: separated (CMYK)
  }
  return false;
}

}  // namespace

extern constinit const ImageCodec kTiffCodec{
    .format = ImageFormat::TIFF,
    .name = "tiff",
    .matches =
        [](std::string_view b) {
          return b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4)) ||
                 b.starts_with(std::string_view("II+\0", 4)) || b.starts_with(std::string_view("MM\0+", 4));
        },
    .read_header = header_tiff,
    .read_header_fd = header_tiff_fd,
    .decode = [](std::string_view b, StreamEnd) { return decode_tiff(b); },
    .encode =
        [](const DecodedImage& image, int, const EncodeOptions&) {
          // If Deflate fails, for instance because libtiff was built without it, the picture is
          // written uncompressed.
          auto t = encode_tiff(image, true);
          if (t) return t;
          return encode_tiff(image, false);
        },
    .holds_cmyk_or_icc = tiff_cmyk_or_icc,
    .encode_work = {.cost = {60, 0}, .working_factor = 2.0},
};

}  // namespace qv::codec
