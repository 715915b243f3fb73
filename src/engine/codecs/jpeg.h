#pragma once
// libjpeg, wrapped once for every reader and writer of JPEG in the program (the codecs, PDF images,
// previews): one error manager, header reads, decoding row by row under the caller's rules, and the
// baseline encoder. Errors come back as values with libjpeg's own message.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/codecs/codecs.h"

namespace qv {

// How a stream is read.
struct JpegReadRules {
  // Warnings (corrupt data, a premature end) are errors and the stream is read up to its end
  // marker; otherwise a damaged tail still gives the rows that could be read.
  bool strict = false;
  // libjpeg's own memory is held to the decode budget and progressive files to 500 scans.
  bool hostile_limits = false;
  // The APP1 markers are kept so that the EXIF orientation is known.
  bool exif = false;
  // The stream is read up to its end marker, and data that ends before it fails the read with
  // incomplete_source_error() (whatever `strict` says of other warnings).
  bool whole = false;
  // When set, libjpeg's DCT scaling (1/2, 1/4 or 1/8) decodes the smallest size whose longer side
  // is still at least this many pixels (or the whole image, if smaller): a preview of a large photo
  // never decodes all its pixels.
  std::uint32_t fit_side = 0;
};

// The samples libjpeg hands out (CMYK also stands for YCCK streams).
enum class JpegSamples { Grey, RGB, CMYK };

struct JpegHeaderInfo {
  std::uint32_t width = 0, height = 0;  // as stored, before any EXIF orientation
  int components = 0;                   // in the stream
  int precision = 0;                    // bits per sample
  JpegSamples stored = JpegSamples::RGB;
  int orientation = 1;  // EXIF orientation 1..8; 1 unless `exif` is asked for
  std::string icc;      // the embedded ICC profile, read with the EXIF block
};

// Receives a decode. Each step may stop it with an error of its own.
class JpegRowSink {
 public:
  virtual ~JpegRowSink() = default;
  // The samples to ask for, once the header is read.
  virtual Result<JpegSamples> choose(const JpegHeaderInfo& info) = 0;
  // The output's size and components as libjpeg will deliver them; `adobe`: an Adobe marker was
  // seen (its CMYK is stored inverted).
  virtual Status start(std::uint32_t width, std::uint32_t height, int components, bool adobe) = 0;
  // Where row `y` goes (width * components bytes).
  virtual std::uint8_t* row(std::uint32_t y) = 0;
  // Row `y` has been written.
  virtual void row_done(std::uint32_t y) { (void)y; }
};

Result<JpegHeaderInfo> read_jpeg_header(std::string_view bytes, const JpegReadRules& rules);
Status decode_jpeg_rows(std::string_view bytes, const JpegReadRules& rules, JpegRowSink& sink);

// Chroma sampling of an RGB encode: full (4:4:4) or libjpeg's default halving (4:2:0).
enum class JpegChroma { Full, Halved };

// A baseline JPEG of 8-bit rows: 1 component (grey) or 3 (RGB), packed, row after row.
// The quality scales the standard tables (clamped to baseline values).
Result<std::string> encode_jpeg_samples(const std::uint8_t* samples, std::uint32_t width, std::uint32_t height,
                                        int components, int quality, JpegChroma chroma);

// Row y (width * components bytes), asked for in order; it must stay readable until the next call.
using JpegRowSource = std::function<const std::uint8_t*(std::uint32_t y)>;
// The same encoder, fed row by row, for pixels that are converted as they are written.
Result<std::string> encode_jpeg_rows(std::uint32_t width, std::uint32_t height, int components, int quality,
                                     JpegChroma chroma, const JpegRowSource& rows);

// Follows the codecs' decode of a JPEG, on the decoding thread, so that another thread can use
// the rows as they land.
class JpegDecodeWatch {
 public:
  virtual ~JpegDecodeWatch() = default;
  // The picture's buffer, made and still empty: RGB8 rows of width * 3 bytes will land in it in
  // order. Only told when those rows are the decoded image's pixels as they stand (no colour
  // profile to apply, no turn to make).
  virtual void started(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) = 0;
  // Rows [0, n) are in place (all of them once a damaged tail's rows are blacked out).
  virtual void rows_done(std::uint32_t n) = 0;
  // The decode is over. When it failed, the buffer goes once this returns.
  virtual void ended() = 0;
};

// What decode_image gives for a JPEG, with `watch` told as it goes.
Result<DecodedImage> decode_jpeg_watched(std::string_view bytes, StreamEnd end, JpegDecodeWatch& watch);

}  // namespace qv
