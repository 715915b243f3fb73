// JPEG through libjpeg-turbo's classic interface. The wrapper (one error manager, header reads,
// row decoding, the baseline encoder) serves every JPEG user; the codec on top decodes grey, RGB
// and CMYK/YCCK with EXIF orientation, and encodes 4:4:4.
#include "engine/codecs/jpeg.h"

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
// jerror.h after jpeglib.h: it needs its types.
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/codecs/image_codec.h"
#include "engine/codecs/internal.h"
#include "engine/results/incomplete_source.h"

namespace qv {
namespace {

// Hostile progressive files can carry thousands of tiny scans; real ones have a dozen.
constexpr int kMaxScans = 500;

struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool warnings_fail = false;
  bool whole = false;        // the data must reach the end marker
  bool ended_early = false;  // libjpeg ran out of data (and made up an end marker)
  bool incomplete = false;   // ... in a read of the whole stream, which it ends
};

[[noreturn]] void fail_with_message(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

void on_error(j_common_ptr c) { fail_with_message(c); }

// Warnings (a truncated file included) fail only a strict read; trace messages never do. Data
// that ends early fails a read of the whole stream, with a text of its own.
void on_message(j_common_ptr c, int level) {
  if (level >= 0) return;
  auto* e = reinterpret_cast<JpegError*>(c->err);
  if (c->err->msg_code == JWRN_JPEG_EOF) {
    e->ended_early = true;
    if (e->whole) {
      e->incomplete = true;
      std::snprintf(e->message, sizeof e->message, "%s", kIncompleteSourceText);
      std::longjmp(e->jump, 1);
    }
  }
  if (e->warnings_fail) fail_with_message(c);
}

void silent(j_common_ptr) {}

void on_progress(j_common_ptr c) {
  if (!c->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxScans) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    std::snprintf(e->message, sizeof e->message, "Too many scans in the progressive JPEG");
    std::longjmp(e->jump, 1);
  }
}

// Errors jump to the caller's setjmp with the message kept; nothing is printed.
jpeg_error_mgr* use_errors(JpegError& err, bool warnings_fail, bool whole = false) {
  jpeg_error_mgr* pub = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  err.pub.output_message = silent;
  err.warnings_fail = warnings_fail;
  err.whole = whole;
  return pub;
}

int orientation_of(jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 14) continue;
    std::string_view p(reinterpret_cast<const char*>(m->data), m->data_length);
    if (p.substr(0, 6) != std::string_view("Exif\0\0", 6)) continue;
    return codec::exif_orientation(p);
  }
  return 1;
}

JpegSamples stored_samples(J_COLOR_SPACE space) {
  switch (space) {
    case JCS_GRAYSCALE: return JpegSamples::Grey;
    case JCS_CMYK:
    case JCS_YCCK: return JpegSamples::CMYK;
    default: return JpegSamples::RGB;
  }
}

J_COLOR_SPACE libjpeg_space(JpegSamples s) {
  switch (s) {
    case JpegSamples::Grey: return JCS_GRAYSCALE;
    case JpegSamples::CMYK: return JCS_CMYK;
    default: return JCS_RGB;
  }
}

// Everything a decode touches lives here, on the heap, so a longjmp skips no C++ object.
struct DecodeState {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  jpeg_progress_mgr progress{};
  bool created = false;
  JpegHeaderInfo info;
  std::string error;
  bool too_large = false;  // the sink refused the size
  ErrorKind failure_kind() const {
    return err.incomplete ? ErrorKind::IncompleteSource : too_large ? ErrorKind::TooLarge : ErrorKind::Failed;
  }
  ~DecodeState() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// The header, then (with a sink) the rows. Returns false with s->error set. Between setjmp and a
// longjmp out of libjpeg only plain C state is live: the sink's answers are used up in their own scopes.
bool run_decode(DecodeState* s, std::string_view bytes, const JpegReadRules& rules, JpegRowSink* sink) {
  s->cinfo.err = use_errors(s->err, rules.strict, rules.whole);
  if (setjmp(s->err.jump)) {
    s->error = s->err.message;
    return false;
  }
  jpeg_create_decompress(&s->cinfo);
  s->created = true;
  if (rules.hostile_limits) {
    s->cinfo.mem->max_memory_to_use = static_cast<long>(kDecodeBudgetBytes);
    s->progress.progress_monitor = on_progress;
    s->cinfo.progress = &s->progress;
  }
  jpeg_mem_src(&s->cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  if (rules.exif) {
    jpeg_save_markers(&s->cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&s->cinfo, JPEG_APP0 + 2, 0xFFFF);
  }
  if (jpeg_read_header(&s->cinfo, TRUE) != JPEG_HEADER_OK) {
    s->error = "The JPEG stream holds no image";
    return false;
  }
  s->info.width = s->cinfo.image_width;
  s->info.height = s->cinfo.image_height;
  s->info.components = s->cinfo.num_components;
  s->info.precision = s->cinfo.data_precision;
  s->info.stored = stored_samples(s->cinfo.jpeg_color_space);
  if (rules.exif) {
    s->info.orientation = orientation_of(s->cinfo);
    JOCTET* icc = nullptr;
    unsigned int icc_len = 0;
    if (jpeg_read_icc_profile(&s->cinfo, &icc, &icc_len) && icc) {
      s->info.icc.assign(reinterpret_cast<const char*>(icc), icc_len);
      std::free(icc);
    }
  }
  if (!sink) return true;

  {
    auto samples = sink->choose(s->info);
    if (!samples) {
      s->error = samples.error();
      s->too_large = samples.error_kind() == ErrorKind::TooLarge;
      return false;
    }
    s->cinfo.out_color_space = libjpeg_space(*samples);
  }
  if (rules.fit_side > 0) {
    const std::uint32_t longer = std::max(s->info.width, s->info.height);
    unsigned denom = 8;
    while (denom > 1 && (longer + denom - 1) / denom < std::min(rules.fit_side, longer)) denom /= 2;
    s->cinfo.scale_num = 1;
    s->cinfo.scale_denom = denom;
  }
  jpeg_start_decompress(&s->cinfo);
  const std::uint32_t oh = s->cinfo.output_height;
  {
    auto st = sink->start(s->cinfo.output_width, oh, s->cinfo.output_components, s->cinfo.saw_Adobe_marker);
    if (!st) {
      s->error = st.error();
      s->too_large = st.error_kind() == ErrorKind::TooLarge;
      return false;
    }
  }
  while (s->cinfo.output_scanline < oh) {
    const std::uint32_t y = s->cinfo.output_scanline;
    JSAMPROW rowp = sink->row(y);
    if (jpeg_read_scanlines(&s->cinfo, &rowp, 1) != 1) break;
    sink->row_done(y);
  }
  // Without strictness there is no jpeg_finish_decompress: trailing garbage after the last row
  // must not fail a good image. A whole stream is read on to its end marker, where only data
  // that ends early counts.
  if (rules.strict) {
    jpeg_finish_decompress(&s->cinfo);
  } else if (rules.whole) {
    if (setjmp(s->err.jump)) {
      if (!s->err.ended_early) return true;
      s->error = s->err.message;
      return false;
    }
    jpeg_finish_decompress(&s->cinfo);
  }
  return true;
}

// The encoder writes through this into a string reserved for the raw pixel size: pages of
// it that are never written cost no memory, and the bytes are never copied out again.
struct StringDestination {
  jpeg_destination_mgr pub{};
  std::string* out = nullptr;
  bool out_of_memory = false;
  unsigned char chunk[1 << 16];
};

void start_destination(j_compress_ptr c) {
  auto* d = reinterpret_cast<StringDestination*>(c->dest);
  d->pub.next_output_byte = d->chunk;
  d->pub.free_in_buffer = sizeof d->chunk;
}

// A failed append must not unwind through libjpeg: it becomes libjpeg's own error.
void append_chunk(j_compress_ptr c, std::size_t n) {
  auto* d = reinterpret_cast<StringDestination*>(c->dest);
  try {
    d->out->append(reinterpret_cast<const char*>(d->chunk), n);
  } catch (...) { d->out_of_memory = true; }
  if (d->out_of_memory) {
    c->err->msg_code = JERR_OUT_OF_MEMORY;
    (*c->err->error_exit)(reinterpret_cast<j_common_ptr>(c));
  }
}

boolean flush_destination(j_compress_ptr c) {
  auto* d = reinterpret_cast<StringDestination*>(c->dest);
  append_chunk(c, sizeof d->chunk);
  d->pub.next_output_byte = d->chunk;
  d->pub.free_in_buffer = sizeof d->chunk;
  return TRUE;
}

void end_destination(j_compress_ptr c) {
  auto* d = reinterpret_cast<StringDestination*>(c->dest);
  append_chunk(c, sizeof d->chunk - d->pub.free_in_buffer);
}

struct EncodeState {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  bool created = false;
  StringDestination dest;
  std::string out;
  std::string error;
  ~EncodeState() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

bool run_encode(EncodeState* s, std::uint32_t width, std::uint32_t height, int components, int quality,
                JpegChroma chroma, const JpegRowSource& rows) {
  s->cinfo.err = use_errors(s->err, false);
  if (setjmp(s->err.jump)) {
    s->error = s->err.message;
    return false;
  }
  jpeg_create_compress(&s->cinfo);
  s->created = true;
  s->dest.out = &s->out;
  s->dest.pub.init_destination = start_destination;
  s->dest.pub.empty_output_buffer = flush_destination;
  s->dest.pub.term_destination = end_destination;
  s->cinfo.dest = &s->dest.pub;
  s->cinfo.image_width = width;
  s->cinfo.image_height = height;
  s->cinfo.input_components = components;
  s->cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&s->cinfo);
  jpeg_set_quality(&s->cinfo, quality, TRUE);  // standard tables scaled, clamped to baseline 1..255
  if (chroma == JpegChroma::Full) {
    for (int i = 0; i < s->cinfo.num_components; ++i) {
      s->cinfo.comp_info[i].h_samp_factor = 1;
      s->cinfo.comp_info[i].v_samp_factor = 1;
    }
  }
  jpeg_start_compress(&s->cinfo, TRUE);
  while (s->cinfo.next_scanline < s->cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rows(s->cinfo.next_scanline));
    jpeg_write_scanlines(&s->cinfo, &row, 1);
  }
  jpeg_finish_compress(&s->cinfo);
  return true;
}

}  // namespace

Result<JpegHeaderInfo> read_jpeg_header(std::string_view bytes, const JpegReadRules& rules) {
  auto s = std::make_unique<DecodeState>();
  if (!run_decode(s.get(), bytes, rules, nullptr)) return make_error(s->error, s->failure_kind());
  return s->info;
}

Status decode_jpeg_rows(std::string_view bytes, const JpegReadRules& rules, JpegRowSink& sink) {
  auto s = std::make_unique<DecodeState>();
  if (!run_decode(s.get(), bytes, rules, &sink)) return make_error(s->error, s->failure_kind());
  return {};
}

Result<std::string> encode_jpeg_rows(std::uint32_t width, std::uint32_t height, int components, int quality,
                                     JpegChroma chroma, const JpegRowSource& rows) {
  auto s = std::make_unique<EncodeState>();
  try {
    // Never more than the raw samples in practice; what is not written is never touched.
    s->out.reserve(std::size_t{width} * height * static_cast<std::size_t>(components) + (1u << 16));
    advise_huge_pages(s->out.data(), s->out.capacity());
  } catch (const std::bad_alloc&) {}  // the string grows as it must
  if (!run_encode(s.get(), width, height, components, quality, chroma, rows)) return make_error(s->error);
  return std::move(s->out);
}

Result<std::string> encode_jpeg_samples(const std::uint8_t* samples, std::uint32_t width, std::uint32_t height,
                                        int components, int quality, JpegChroma chroma) {
  const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(components);
  return encode_jpeg_rows(width, height, components, quality, chroma,
                          [samples, stride](std::uint32_t y) { return samples + y * stride; });
}

namespace codec {
namespace {

// The codecs read hostile files: limits on, EXIF orientation wanted, a damaged tail tolerated
// (unless the stream must be whole).
constexpr JpegReadRules kCodecRules{false, true, true, false};
constexpr JpegReadRules kWholeCodecRules{false, true, true, true};

// Grey and RGB rows land in the image directly; CMYK rows go through a buffer and become RGB,
// through the file's CMYK profile where it has one.
class ImageRows final : public JpegRowSink {
 public:
  explicit ImageRows(JpegDecodeWatch* watch = nullptr) : watch_(watch) {}
  ~ImageRows() override {
    if (watch_) watch_->ended();
  }
  ImageRows(const ImageRows&) = delete;
  ImageRows& operator=(const ImageRows&) = delete;

  Result<JpegSamples> choose(const JpegHeaderInfo& info) override {
    orientation_ = info.orientation;
    icc_ = info.icc;
    JpegSamples samples = JpegSamples::RGB;
    if (info.stored == JpegSamples::Grey) {
      color_ = ColorType::L8;
      samples = JpegSamples::Grey;
    } else if (info.stored == JpegSamples::CMYK) {
      cmyk_ = true;
      samples = JpegSamples::CMYK;
    }
    if (auto st = check_budget(info.width, info.height, cmyk_ ? 4 : pixel_bytes(color_)); !st) { return st.failure(); }
    return samples;
  }

  Status start(std::uint32_t width, std::uint32_t height, int components, bool adobe) override {
    if (static_cast<unsigned>(components) != (cmyk_ ? 4u : channels_of(color_))) {
      return make_error("Unexpected JPEG component count");
    }
    auto img = make_image(width, height, color_, Fill::ByDecoder);
    if (!img) return img.failure();
    out_ = std::move(*img);
    if (cmyk_) cmyk_row_.resize(std::size_t{width} * 4);
    inverted_ = adobe;  // Adobe writes CMYK inverted
    if (cmyk_) cmyk_profile_ = CmykToSrgb::make(icc_, inverted_);
    if (watch_ && color_ == ColorType::RGB8 && orientation_ == 1 && icc_.empty())
      watch_->started(out_.data.data(), width, height);
    return {};
  }

  std::uint8_t* row(std::uint32_t y) override { return cmyk_ ? cmyk_row_.data() : image_row(y); }

  void row_done(std::uint32_t y) override {
    rows_done_ = y + 1;
    if (!cmyk_) {
      if (watch_) watch_->rows_done(y + 1);
      return;
    }
    std::uint8_t* dst = image_row(y);
    const std::uint8_t* src = cmyk_row_.data();
    if (cmyk_profile_) {
      cmyk_profile_->row(src, dst, out_.width);
      if (watch_) watch_->rows_done(y + 1);
      return;
    }
    // Without a profile: the plain formula.
    for (std::uint32_t x = 0; x < out_.width; ++x) {
      unsigned c = src[x * 4], m = src[x * 4 + 1], yy = src[x * 4 + 2], k = src[x * 4 + 3];
      if (!inverted_) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
      dst[x * 3] = static_cast<std::uint8_t>((c * k + 127) / 255);
      dst[x * 3 + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
      dst[x * 3 + 2] = static_cast<std::uint8_t>((yy * k + 127) / 255);
    }
    if (watch_) watch_->rows_done(y + 1);
  }

  // Rows a damaged stream never delivered stay black.
  DecodedImage take(int& orientation, std::string& icc) {
    orientation = orientation_;
    // A CMYK profile has been applied already.
    icc = cmyk_profile_ ? std::string() : std::move(icc_);
    const std::size_t stride = std::size_t{out_.width} * channels_of(color_);
    if (rows_done_ < out_.height)
      std::fill(out_.data.begin() + static_cast<std::ptrdiff_t>(rows_done_ * stride), out_.data.end(), 0);
    if (watch_) watch_->rows_done(out_.height);
    return std::move(out_);
  }

 private:
  std::uint8_t* image_row(std::uint32_t y) { return &out_.data[std::size_t{y} * out_.width * channels_of(color_)]; }

  JpegDecodeWatch* watch_ = nullptr;
  ColorType color_ = ColorType::RGB8;
  bool cmyk_ = false;
  bool inverted_ = false;
  int orientation_ = 1;
  std::string icc_;
  std::size_t rows_done_ = 0;
  DecodedImage out_;
  std::vector<std::uint8_t> cmyk_row_;
  std::unique_ptr<CmykToSrgb> cmyk_profile_;
};

}  // namespace

Result<ImageHeader> header_jpeg(std::string_view bytes) {
  auto info = read_jpeg_header(bytes, kCodecRules);
  if (!info) return info.failure();
  const bool swap = orientation_swaps_sides(info->orientation);
  ImageHeader h;
  h.format = ImageFormat::JPEG;
  h.width = swap ? info->height : info->width;
  h.height = swap ? info->width : info->height;
  return h;
}

namespace {

Result<DecodedImage> decode_watched(std::string_view bytes, StreamEnd end, std::uint32_t fit_side,
                                    JpegDecodeWatch* watch) {
  ImageRows rows(watch);
  JpegReadRules rules = end == StreamEnd::Required ? kWholeCodecRules : kCodecRules;
  rules.fit_side = fit_side;
  if (auto st = decode_jpeg_rows(bytes, rules, rows); !st) return st.failure();
  int orientation = 1;
  std::string icc;
  DecodedImage img = rows.take(orientation, icc);
  convert_to_srgb(img, icc);
  apply_orientation(img, orientation);
  return img;
}

}  // namespace

Result<DecodedImage> decode_jpeg(std::string_view bytes, StreamEnd end, std::uint32_t fit_side) {
  return decode_watched(bytes, end, fit_side, nullptr);
}

Result<std::string> encode_jpeg(const DecodedImage& img, int quality) {
  if (img.color == ColorType::RGB8)
    return encode_jpeg_samples(img.data.data(), img.width, img.height, 3, quality, JpegChroma::Full);
  // JPEG has no alpha: transparent pixels are laid on white, as viewers show them, never
  // the colour stored under them.
  if (has_alpha(img.color)) {
    std::vector<std::uint8_t> rgba(std::size_t{img.width} * 4), rgb(std::size_t{img.width} * 3);
    return encode_jpeg_rows(img.width, img.height, 3, quality, JpegChroma::Full, [&](std::uint32_t y) {
      row_to_rgba8(img, y, rgba.data());
      for (std::uint32_t x = 0; x < img.width; ++x) {
        const unsigned a = rgba[x * 4 + 3];
        for (unsigned c = 0; c < 3; ++c)
          rgb[x * 3 + c] = static_cast<std::uint8_t>((rgba[x * 4 + c] * a + 255u * (255u - a) + 127u) / 255u);
      }
      return static_cast<const std::uint8_t*>(rgb.data());
    });
  }
  // Other colour types become RGB8 one row at a time, as to_rgb8 would make them.
  std::vector<std::uint8_t> row(std::size_t{img.width} * 3);
  return encode_jpeg_rows(img.width, img.height, 3, quality, JpegChroma::Full, [&img, &row](std::uint32_t y) {
    row_to_rgb8(img, y, row.data());
    return static_cast<const std::uint8_t*>(row.data());
  });
}

namespace {

// An ICC profile or four components (CMYK or YCCK) among the markers before the scan.
bool jpeg_cmyk_or_icc(std::string_view b) {
  if (b.size() < 4 || std::uint8_t(b[0]) != 0xFF || std::uint8_t(b[1]) != 0xD8) return false;
  std::size_t i = 2;
  while (i + 4 <= b.size() && std::uint8_t(b[i]) == 0xFF) {
    const std::uint8_t m = std::uint8_t(b[i + 1]);
    if (m == 0xFF) {
      ++i;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return false;  // the scan: no colour marker before it
    const std::size_t len = (std::size_t(std::uint8_t(b[i + 2])) << 8) | std::uint8_t(b[i + 3]);
    if (len < 2) return false;
    const std::string_view body = b.substr(i + 4, len - 2);
    if (m == 0xE2 && body.substr(0, 12) == std::string_view("ICC_PROFILE\0", 12)) return true;
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof && body.size() >= 6 && std::uint8_t(body[5]) == 4) return true;  // four components: CMYK or YCCK
    i += 2 + len;
  }
  return false;
}

}  // namespace

extern constinit const ImageCodec kJpegCodec{
    .format = ImageFormat::JPEG,
    .name = "jpeg",
    .matches = [](std::string_view b) { return b.starts_with("\xFF\xD8\xFF"); },
    .read_header = header_jpeg,
    // Table segments can lie past the prefix; a header within it is read from it.
    .read_header_fd = header_jpeg_fd,
    .header_in_prefix_first = true,
    .decode = [](std::string_view b, StreamEnd end) { return decode_jpeg(b, end); },
    .decode_to_fit = [](std::string_view b,
                        std::uint32_t fit_side) { return decode_jpeg(b, StreamEnd::Tolerated, fit_side); },
    .encode =
        [](const DecodedImage& image, int q, const EncodeOptions&) {
          std::optional<DecodedImage> scaled;
          return encode_jpeg(fit_side_limit(image, kJpegMaxSide, scaled), std::clamp(q, 1, 100));
        },
    .quality_key = [](std::uint32_t, std::uint32_t, int q) { return std::clamp(q, 1, 100); },
    .holds_cmyk_or_icc = jpeg_cmyk_or_icc,
    .decode_cost = {8, 60},  // the entropy decoding follows the file's bytes
    .encode_work = {.cost = {7, 0}, .working_factor = 1.1},
};

}  // namespace codec

Result<DecodedImage> decode_jpeg_watched(std::string_view bytes, StreamEnd end, JpegDecodeWatch& watch) {
  return codec::decode_watched(bytes, end, 0, &watch);
}

}  // namespace qv
