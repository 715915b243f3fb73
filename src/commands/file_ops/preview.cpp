#include "commands/file_ops/preview.h"

#include <sys/stat.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <openssl/evp.h>
#include <webp/decode.h>

#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "engine/media_kind.h"
#include "engine/routes/ffmpeg_decode.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

std::string heic_base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += t[(v >> 18) & 63]; out += t[(v >> 12) & 63]; out += t[(v >> 6) & 63]; out += t[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += t[(v >> 18) & 63]; out += t[(v >> 12) & 63]; out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += t[(v >> 18) & 63]; out += t[(v >> 12) & 63]; out += t[(v >> 6) & 63]; out += '=';
  }
  return out;
}

// Box filter: every source pixel lands in exactly one output pixel.
DecodedImage box_shrink(const DecodedImage& src, std::uint32_t w, std::uint32_t h) {
  DecodedImage rgb = to_rgb8(src);
  DecodedImage out;
  out.width = w;
  out.height = h;
  out.color = ColorType::RGB8;
  out.data.assign(static_cast<size_t>(w) * h * 3, 0);
  std::vector<std::uint64_t> acc(static_cast<size_t>(w) * h * 3, 0);
  std::vector<std::uint32_t> cnt(static_cast<size_t>(w) * h, 0);
  for (std::uint32_t y = 0; y < rgb.height; ++y) {
    std::uint32_t oy = static_cast<std::uint32_t>(static_cast<std::uint64_t>(y) * h / rgb.height);
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      std::uint32_t ox = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * w / rgb.width);
      size_t o = static_cast<size_t>(oy) * w + ox;
      const std::uint8_t* p = &rgb.data[(static_cast<size_t>(y) * rgb.width + x) * 3];
      acc[o * 3] += p[0]; acc[o * 3 + 1] += p[1]; acc[o * 3 + 2] += p[2];
      ++cnt[o];
    }
  }
  for (size_t o = 0; o < cnt.size(); ++o)
    for (int c = 0; c < 3; ++c)
      out.data[o * 3 + c] = cnt[o] ? static_cast<std::uint8_t>((acc[o * 3 + c] + cnt[o] / 2) / cnt[o]) : 0;
  return out;
}

}  // namespace

std::optional<std::string> heic_thumbnail_data_url(const fs::path& path) {
  auto img = decode_heic_ffmpeg(path);
  // Debian's FFmpeg cannot open HEIC: the codecs' own HEIF decoder stands in.
  if (!img) img = open_image_file(path);
  if (!img || img->empty()) return std::nullopt;
  DecodedImage pic = std::move(*img);
  if (pic.width > 256 || pic.height > 256) {
    double f = std::min(256.0 / pic.width, 256.0 / pic.height);
    auto side = [f](std::uint32_t s) { return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(s * f))); };
    pic = box_shrink(pic, side(pic.width), side(pic.height));
  }
  auto jpeg = encode_image_bytes(to_rgb8(pic), ImageFormat::JPEG, 75);
  if (!jpeg) return std::nullopt;
  return "data:image/jpeg;base64," + heic_base64(*jpeg);
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: feed it in chunks of whole triples.
  constexpr size_t kChunk = 3 * (1 << 20);
  size_t in_off = 0, out_off = 0;
  while (in_off < bytes.size()) {
    size_t n = std::min(kChunk, bytes.size() - in_off);
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[out_off]),
                            reinterpret_cast<const unsigned char*>(bytes.data() + in_off), static_cast<int>(n));
    in_off += n;
    out_off += static_cast<size_t>(w);
  }
  out.resize(out_off);
  return out;
}

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_side) {
  if (w <= max_side && h <= max_side) return {w, h};
  double r = std::min(static_cast<double>(max_side) / w, static_cast<double>(max_side) / h);
  auto side = [r](std::uint32_t s) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(s * r)));
  };
  return {side(w), side(h)};
}

DecodedImage box_thumbnail(const DecodedImage& img, std::uint32_t nw, std::uint32_t nh) {
  const unsigned ch = channels_of(img.color);
  DecodedImage out;
  out.width = nw;
  out.height = nh;
  out.color = img.color;
  out.data.assign(static_cast<size_t>(nw) * nh * ch, 0);
  if (img.empty() || nw == 0 || nh == 0) return out;
  std::vector<std::uint64_t> sums(static_cast<size_t>(nw) * ch);
  std::vector<std::uint32_t> counts(nw);
  // Which output column each source column lands in.
  std::vector<std::uint32_t> col(img.width);
  for (std::uint32_t x = 0; x < img.width; ++x)
    col[x] = std::min<std::uint32_t>(nw - 1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * nw / img.width));
  std::uint32_t y = 0;
  for (std::uint32_t oy = 0; oy < nh; ++oy) {
    std::uint32_t y_end = static_cast<std::uint32_t>(static_cast<std::uint64_t>(oy + 1) * img.height / nh);
    if (oy == nh - 1) y_end = img.height;
    std::fill(sums.begin(), sums.end(), 0);
    std::fill(counts.begin(), counts.end(), 0);
    std::uint32_t rows = 0;
    for (; y < y_end; ++y, ++rows) {
      const std::uint8_t* row = img.data.data() + static_cast<size_t>(y) * img.width * ch;
      for (std::uint32_t x = 0; x < img.width; ++x) {
        std::uint64_t* s = &sums[static_cast<size_t>(col[x]) * ch];
        for (unsigned c = 0; c < ch; ++c) s[c] += row[static_cast<size_t>(x) * ch + c];
        if (rows == 0) ++counts[col[x]];
      }
    }
    std::uint8_t* dst = out.data.data() + static_cast<size_t>(oy) * nw * ch;
    for (std::uint32_t ox = 0; ox < nw; ++ox) {
      std::uint64_t n = static_cast<std::uint64_t>(counts[ox]) * rows;
      for (unsigned c = 0; c < ch; ++c) {
        std::uint64_t v = n ? (sums[static_cast<size_t>(ox) * ch + c] + n / 2) / n : 0;
        dst[static_cast<size_t>(ox) * ch + c] = static_cast<std::uint8_t>(v);
      }
    }
  }
  return out;
}

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

// 8-bit grey or RGB as the JPEG wants it: alpha dropped, 16-bit scaled down.
DecodedImage to_preview_pixels(DecodedImage img) {
  switch (img.color) {
    case ColorType::L8:
    case ColorType::RGB8:
      return img;
    case ColorType::LA8:
    case ColorType::L16:
    case ColorType::LA16:
      return to_l8(img);
    default:
      return to_rgb8(img);
  }
}

std::optional<std::string> thumbnail_data_url(DecodedImage decoded) {
  if (decoded.empty()) return std::nullopt;
  DecodedImage pixels = to_preview_pixels(std::move(decoded));
  auto [w, h] = thumbnail_size(pixels.width, pixels.height);
  if (w != pixels.width || h != pixels.height) pixels = box_thumbnail(pixels, w, h);
  auto jpeg = encode_preview_jpeg(pixels, 75);
  if (!jpeg) return std::nullopt;
  return "data:image/jpeg;base64," + base64_encode(*jpeg);
}

std::optional<DecodedImage> decode_webp(const std::string& bytes) {
  WebPBitstreamFeatures features;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  int w = 0, h = 0;
  std::uint8_t* px = features.has_alpha ? WebPDecodeRGBA(data, bytes.size(), &w, &h)
                                        : WebPDecodeRGB(data, bytes.size(), &w, &h);
  if (!px) return std::nullopt;
  DecodedImage img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.color = features.has_alpha ? ColorType::RGBA8 : ColorType::RGB8;
  img.data.assign(px, px + static_cast<size_t>(w) * h * (features.has_alpha ? 4 : 3));
  WebPFree(px);
  return img;
}

// The type an unchanged file is embedded under.
std::string preview_mime_type(const std::string& ext) {
  const MediaFormat* f = find_media_format(ext);
  return f && f->has(format_flags::kPreviewType) ? std::string(f->mime) : std::string("image/jpeg");
}

// The file unchanged when it is small enough; none when missing, empty or too large.
std::optional<std::string> read_small_file(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > PREVIEW_RAW_LIMIT)
    return std::nullopt;
  auto bytes = read_file(path);
  if (!bytes || bytes->size() > PREVIEW_RAW_LIMIT) return std::nullopt;
  return bytes;
}

}  // namespace

Result<std::string> encode_preview_jpeg(const DecodedImage& img, int quality) {
  if (img.empty()) return make_error("empty image");
  if (img.color != ColorType::L8 && img.color != ColorType::RGB8) return make_error("unsupported colour type");
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_quiet;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buf);
    return make_error(err.text);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  const bool grey = img.color == ColorType::L8;
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(img.width) * cinfo.input_components;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.data.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buf);
  return out;
}

std::optional<std::string> image_preview_data_url(const fs::path& path) {
  std::string ext = lower_extension(path);
  if (ext.empty()) ext = "jpeg";

  // The page draws PDF thumbnails itself.
  if (ext == "pdf") return std::nullopt;

  if (ext == "heic" || ext == "heif" || is_heic_file(path)) {
    if (auto url = heic_thumbnail_data_url(path)) return url;
  }

  if (ext == "svg") {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > PREVIEW_RAW_LIMIT)
      return std::nullopt;
    auto bytes = read_file(path);
    if (!bytes || bytes->size() > PREVIEW_RAW_LIMIT) return std::nullopt;
    return "data:image/svg+xml;base64," + base64_encode(*bytes);
  }

  if (ext == "webp") {
    if (auto bytes = read_file(path))
      if (auto img = decode_webp(*bytes))
        if (auto url = thumbnail_data_url(std::move(*img))) return url;
  }

  {
    auto img = open_image_file(path);
    if (!img) img = decode_special_format_ffmpeg(path);
    if (img)
      if (auto url = thumbnail_data_url(std::move(*img))) return url;
  }

  auto bytes = read_small_file(path);
  if (!bytes) return std::nullopt;
  return "data:" + preview_mime_type(ext) + ";base64," + base64_encode(*bytes);
}

PixelSize image_pixel_size(const fs::path& path) {
  if (is_heic_file(path))
    if (auto d = probe_dimensions_ffmpeg(path)) return {d->width, d->height};
  if (auto d = known_or_header_dimensions(std::nullopt, path)) return {d->width, d->height};
  if (auto d = probe_dimensions_ffmpeg(path)) return {d->width, d->height};
  if (auto img = decode_special_format_ffmpeg(path)) return {img->width, img->height};
  return {};
}

namespace cmd {

CommandOutcome get_image_base64(const CommandRequest& req) {
  // Commands already run on the blocking pool, so the decode does not hold a task thread.
  auto url = image_preview_data_url(req.args.at("filePath").get<std::string>());
  return url ? json(*url) : json(nullptr);
}

CommandOutcome get_image_dimensions(const CommandRequest& req) {
  PixelSize s = image_pixel_size(req.args.at("filePath").get<std::string>());
  return json{{"height", s.height}, {"width", s.width}};
}

}  // namespace cmd
}  // namespace qv
