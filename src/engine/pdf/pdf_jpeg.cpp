#include "engine/pdf/pdf_jpeg.h"

#include "engine/codecs/codecs.h"
#include "engine/codecs/jpeg.h"

namespace qv::pdf {

namespace {

// Warnings fail the decode: a damaged image stays as it is. No EXIF: a viewer draws the stream as stored.
// The limits of a plain file's decode hold here too.
constexpr JpegReadRules kPdfRules{true, true, false};

// 8-bit grey or RGB samples, kept as the stream has them.
class PixelRows final : public JpegRowSink {
 public:
  Result<JpegSamples> choose(const JpegHeaderInfo& info) override {
    if (info.precision != 8) return make_error("not 8-bit");
    if (!within_decode_limit(info.width, info.height, info.components)) return make_error("over the decode limit");
    if (info.components == 1) return JpegSamples::Grey;
    if (info.components == 3) return JpegSamples::RGB;
    return make_error("neither grey nor RGB");
  }
  Status start(std::uint32_t width, std::uint32_t height, int components, bool) override {
    px.width = width;
    px.height = height;
    px.components = components;
    // A strict read either delivers every row or fails.
    px.data = unfilled_pixels(stride() * height);
    return {};
  }
  std::uint8_t* row(std::uint32_t y) override { return px.data.data() + stride() * y; }

  JpegPixels px;

 private:
  std::size_t stride() const { return static_cast<std::size_t>(px.width) * px.components; }
};

}  // namespace

bool within_decode_limit(std::uint32_t width, std::uint32_t height, int components) {
  if (width == 0 || height == 0 || components <= 0) return false;
  return std::uint64_t{width} * height * static_cast<std::uint64_t>(components) <= kDecodeBudgetBytes;
}

std::optional<JpegInfo> read_jpeg_info(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  auto header = read_jpeg_header(bytes, kPdfRules);
  if (!header) return std::nullopt;
  JpegInfo info;
  info.width = header->width;
  info.height = header->height;
  info.components = header->components;
  info.precision = header->precision;
  return info;
}

std::optional<JpegPixels> decode_jpeg(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  PixelRows rows;
  if (!decode_jpeg_rows(bytes, kPdfRules, rows)) return std::nullopt;
  return std::move(rows.px);
}

std::optional<std::string> encode_jpeg(const JpegPixels& px, int quality) {
  if (px.width == 0 || px.height == 0 || (px.components != 1 && px.components != 3)) return std::nullopt;
  auto bytes = encode_jpeg_samples(px.data.data(), px.width, px.height, px.components, quality, JpegChroma::Full);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace qv::pdf
