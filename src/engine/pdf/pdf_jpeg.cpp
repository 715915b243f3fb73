#include "engine/pdf/pdf_jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace qv::pdf {

namespace {

struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorMgr*>(cinfo->err)->jump, 1);
}
// Warnings (corrupt data, premature end) fail the decode: a damaged image stays as it is.
void on_message(j_common_ptr cinfo, int level) {
  if (level < 0) std::longjmp(reinterpret_cast<ErrorMgr*>(cinfo->err)->jump, 1);
}
void silent(j_common_ptr) {}

// A decoder's error manager: errors and warnings jump to the caller's setjmp, nothing is printed.
jpeg_error_mgr* decoder_errors(ErrorMgr& err) {
  jpeg_error_mgr* pub = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  err.pub.output_message = silent;
  return pub;
}

// The decompressor and its buffers live outside the setjmp frame.
struct Decoder {
  jpeg_decompress_struct cinfo{};
  ErrorMgr err{};
  bool created = false;
  ~Decoder() { if (created) jpeg_destroy_decompress(&cinfo); }
};

}  // namespace

std::optional<JpegInfo> read_jpeg_info(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  Decoder d;
  d.cinfo.err = decoder_errors(d.err);
  if (setjmp(d.err.jump)) return std::nullopt;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  jpeg_mem_src(&d.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) return std::nullopt;
  JpegInfo info;
  info.width = d.cinfo.image_width;
  info.height = d.cinfo.image_height;
  info.components = d.cinfo.num_components;
  info.precision = d.cinfo.data_precision;
  return info;
}

std::optional<JpegPixels> decode_jpeg(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  Decoder d;
  JpegPixels px;
  d.cinfo.err = decoder_errors(d.err);
  if (setjmp(d.err.jump)) return std::nullopt;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  jpeg_mem_src(&d.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) return std::nullopt;
  if (d.cinfo.data_precision != 8) return std::nullopt;
  if (d.cinfo.num_components == 1) {
    d.cinfo.out_color_space = JCS_GRAYSCALE;
  } else if (d.cinfo.num_components == 3) {
    d.cinfo.out_color_space = JCS_RGB;
  } else {
    return std::nullopt;
  }
  jpeg_start_decompress(&d.cinfo);
  px.width = d.cinfo.output_width;
  px.height = d.cinfo.output_height;
  px.components = d.cinfo.output_components;
  size_t stride = static_cast<size_t>(px.width) * px.components;
  px.data.resize(stride * px.height);
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    JSAMPROW row = px.data.data() + stride * d.cinfo.output_scanline;
    jpeg_read_scanlines(&d.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&d.cinfo);
  return px;
}

std::optional<std::string> encode_jpeg(const JpegPixels& px, int quality) {
  if (px.width == 0 || px.height == 0 || (px.components != 1 && px.components != 3)) return std::nullopt;
  struct Encoder {
    jpeg_compress_struct cinfo{};
    ErrorMgr err{};
    bool created = false;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    ~Encoder() {
      if (created) jpeg_destroy_compress(&cinfo);
      std::free(buf);
    }
  } e;
  e.cinfo.err = jpeg_std_error(&e.err.pub);
  e.err.pub.error_exit = on_error;
  e.err.pub.output_message = silent;
  if (setjmp(e.err.jump)) return std::nullopt;
  jpeg_create_compress(&e.cinfo);
  e.created = true;
  jpeg_mem_dest(&e.cinfo, &e.buf, &e.size);
  e.cinfo.image_width = px.width;
  e.cinfo.image_height = px.height;
  e.cinfo.input_components = px.components;
  e.cinfo.in_color_space = px.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&e.cinfo);
  jpeg_set_quality(&e.cinfo, quality, TRUE);
  for (int i = 0; i < e.cinfo.num_components; ++i) {
    e.cinfo.comp_info[i].h_samp_factor = 1;
    e.cinfo.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&e.cinfo, TRUE);
  size_t stride = static_cast<size_t>(px.width) * px.components;
  while (e.cinfo.next_scanline < e.cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(px.data.data() + stride * e.cinfo.next_scanline);
    jpeg_write_scanlines(&e.cinfo, &row, 1);
  }
  jpeg_finish_compress(&e.cinfo);
  return std::string(reinterpret_cast<const char*>(e.buf), e.size);
}

}  // namespace qv::pdf
