// JPEG through libjpeg-turbo's classic interface: decode (grey, RGB, CMYK/YCCK, EXIF orientation),
// header reads, and the baseline 4:4:4 encoder.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/codecs/internal.h"

namespace qv::codec {
namespace {

// Hostile progressive files can carry thousands of tiny scans; real ones have a dozen.
constexpr int kMaxScans = 500;

struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}
void on_message(j_common_ptr, int) {}  // warnings (a truncated file included) are not failures

void on_progress(j_common_ptr c) {
  if (!c->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxScans) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    std::snprintf(e->message, sizeof e->message, "Too many scans in the progressive JPEG");
    std::longjmp(e->jump, 1);
  }
}

// Errors jump to the caller's setjmp with the message kept; warnings are ignored.
jpeg_error_mgr* use_errors(JpegError& err) {
  jpeg_error_mgr* pub = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  return pub;
}

// Everything a decode touches lives here, on the heap, so a longjmp skips no C++ object.
struct DecodeState {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  jpeg_progress_mgr progress{};
  bool created = false;
  DecodedImage out;
  std::vector<std::uint8_t> row;
  ImageHeader header;
  int orientation = 1;
  bool cmyk = false;
  std::string error;
  ~DecodeState() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

int orientation_of(jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 14) continue;
    std::string_view p(reinterpret_cast<const char*>(m->data), m->data_length);
    if (p.substr(0, 6) != std::string_view("Exif\0\0", 6)) continue;
    return exif_orientation(p);
  }
  return 1;
}

bool allocate(DecodeState* s, std::uint32_t w, std::uint32_t h, ColorType color) {
  auto img = make_image(w, h, color);
  if (!img) {
    s->error = img.error();
    return false;
  }
  s->out = std::move(*img);
  return true;
}

// Returns false with s->error set on failure. Only plain C state is touched between setjmp and longjmp.
bool run_decode(DecodeState* s, const unsigned char* data, std::size_t size, bool header_only) {
  s->cinfo.err = use_errors(s->err);
  if (setjmp(s->err.jump)) {
    s->error = s->err.message;
    return false;
  }
  jpeg_create_decompress(&s->cinfo);
  s->created = true;
  s->cinfo.mem->max_memory_to_use = static_cast<long>(kDecodeBudgetBytes);
  s->progress.progress_monitor = on_progress;
  s->cinfo.progress = &s->progress;
  jpeg_mem_src(&s->cinfo, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&s->cinfo, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&s->cinfo, TRUE) != JPEG_HEADER_OK) {
    s->error = "The JPEG stream holds no image";
    return false;
  }
  s->orientation = orientation_of(s->cinfo);
  const std::uint32_t w = s->cinfo.image_width, h = s->cinfo.image_height;
  s->header.format = ImageFormat::JPEG;
  s->header.width = orientation_swaps_sides(s->orientation) ? h : w;
  s->header.height = orientation_swaps_sides(s->orientation) ? w : h;
  if (header_only) return true;

  ColorType color = ColorType::RGB8;
  switch (s->cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      s->cinfo.out_color_space = JCS_GRAYSCALE;
      color = ColorType::L8;
      break;
    case JCS_CMYK: case JCS_YCCK:
      s->cinfo.out_color_space = JCS_CMYK;
      s->cmyk = true;
      break;
    default:
      s->cinfo.out_color_space = JCS_RGB;
      break;
  }
  if (auto st = check_budget(w, h, s->cmyk ? 4 : pixel_bytes(color)); !st) {
    s->error = st.error();
    return false;
  }
  jpeg_start_decompress(&s->cinfo);
  const std::uint32_t ow = s->cinfo.output_width, oh = s->cinfo.output_height;
  const unsigned comps = static_cast<unsigned>(s->cinfo.output_components);
  if (comps != (s->cmyk ? 4u : channels_of(color))) {
    s->error = "Unexpected JPEG component count";
    return false;
  }
  if (!allocate(s, ow, oh, color)) return false;
  s->row.resize(std::size_t{ow} * comps);
  const bool inverted = s->cinfo.saw_Adobe_marker;  // Adobe writes CMYK inverted
  while (s->cinfo.output_scanline < oh) {
    const std::size_t y = s->cinfo.output_scanline;
    std::uint8_t* dst = &s->out.data[y * ow * channels_of(color)];
    JSAMPROW rowp = s->cmyk ? s->row.data() : dst;
    if (jpeg_read_scanlines(&s->cinfo, &rowp, 1) != 1) break;
    if (s->cmyk) {
      for (std::uint32_t x = 0; x < ow; ++x) {
        unsigned c = s->row[x * 4], m = s->row[x * 4 + 1], yy = s->row[x * 4 + 2], k = s->row[x * 4 + 3];
        if (!inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
        dst[x * 3] = static_cast<std::uint8_t>((c * k + 127) / 255);
        dst[x * 3 + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        dst[x * 3 + 2] = static_cast<std::uint8_t>((yy * k + 127) / 255);
      }
    }
  }
  // No jpeg_finish_decompress: trailing garbage after the last row must not fail a good image.
  return true;
}

struct EncodeState {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  bool created = false;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  std::string error;
  ~EncodeState() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buf);
  }
};

bool run_encode(EncodeState* s, const DecodedImage& img, int quality) {
  s->cinfo.err = use_errors(s->err);
  if (setjmp(s->err.jump)) {
    s->error = s->err.message;
    return false;
  }
  jpeg_create_compress(&s->cinfo);
  s->created = true;
  jpeg_mem_dest(&s->cinfo, &s->buf, &s->size);
  s->cinfo.image_width = img.width;
  s->cinfo.image_height = img.height;
  s->cinfo.input_components = 3;
  s->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&s->cinfo);
  jpeg_set_quality(&s->cinfo, quality, TRUE);  // standard tables scaled, clamped to baseline 1..255
  for (int i = 0; i < MAX_COMPONENTS; ++i) {
    s->cinfo.comp_info[i].h_samp_factor = 1;
    s->cinfo.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&s->cinfo, TRUE);
  const std::size_t stride = std::size_t{img.width} * 3;
  while (s->cinfo.next_scanline < s->cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&img.data[s->cinfo.next_scanline * stride]);
    jpeg_write_scanlines(&s->cinfo, &row, 1);
  }
  jpeg_finish_compress(&s->cinfo);
  return true;
}

}  // namespace

Result<ImageHeader> header_jpeg(std::string_view bytes) {
  auto s = std::make_unique<DecodeState>();
  if (!run_decode(s.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), true)) {
    return make_error(s->error);
  }
  return s->header;
}

Result<DecodedImage> decode_jpeg(std::string_view bytes) {
  auto s = std::make_unique<DecodeState>();
  if (!run_decode(s.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false)) {
    return make_error(s->error);
  }
  apply_orientation(s->out, s->orientation);
  return std::move(s->out);
}

Result<std::string> encode_jpeg(const DecodedImage& img, int quality) {
  auto s = std::make_unique<EncodeState>();
  if (!run_encode(s.get(), img, quality)) return make_error(s->error);
  return std::string(reinterpret_cast<const char*>(s->buf), s->size);
}

}  // namespace qv::codec
