/*
 * Writes a picture straight to an output file with one FFmpeg run and answers the size of what was
 * written. The two public calls differ only in the encoder arguments and the failure text they
 * hand to run_direct. That takes the caller's probe or makes its own, turns a resize into a scale
 * filter, and checks the output before reporting success.
 */
#include "engine/routes/ffmpeg_encode.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/fs.h"
#include "engine/ffmpeg/input_guard.h"
#include "engine/ffmpeg/locator.h"
#include "engine/ffmpeg/runner.h"
#include "engine/formats.h"
#include "engine/resize/resize.h"
#include "engine/routes/ffmpeg_decode.h"

namespace qv {

namespace {

Result<std::uint64_t> run_direct(const fs::path& input, const fs::path& output,
                                 const std::vector<std::string>& own_args, const CompressionOptions& options,
                                 const std::string& failure, const SourceProbe& probe) {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return make_error(failure);
  std::error_code rc;
  if (!fs::is_regular_file(input, rc)) return make_error(failure);
  // A probe that was handed in is used even if it found nothing; only a missing one starts FFmpeg
  // here.
  const ImageProbe source = probe ? *probe : probe_image_ffmpeg(input);
  // Content no image reader takes (a playlist, say) is not handed to FFmpeg again.
  if (!source.refused_reader.empty()) return make_error(failure);
  // An unknown size becomes 0 by 0, which leaves out the scale filter below.
  Dimensions src = source.dimensions.value_or(Dimensions{});

  std::optional<std::string> scale;
  if (src.width > 0 && src.height > 0) {
    if (options.resize.resizes()) {
      ResizeTarget t = resize_target_size(src.width, src.height, options.resize);
      if (t.width > 0 && t.height > 0) scale = "scale=" + std::to_string(t.width) + ":" + std::to_string(t.height);
    }
  }

  // The output name derives from the source name, so it may hold '%' too.
  auto in_arg = FfmpegFileArg::make(input);
  if (!in_arg) return make_error(failure);
  auto out_arg = FfmpegFileArg::make(output);
  if (!out_arg) return make_error(failure);
  // The order matters: FFmpeg applies options to the next file named, so the reader's stand before
  // the input, the encoder's and the filter after it, and the output path comes last.
  std::vector<std::string> args = {"-y"};
  const auto in = guarded_input(InputKind::Image, in_arg->arg(), source.reader);
  args.insert(args.end(), in.begin(), in.end());
  args.insert(args.end(), {"-frames:v", "1", "-update", "1"});
  args.insert(args.end(), own_args.begin(), own_args.end());
  if (scale) {
    args.push_back("-vf");
    args.push_back(*scale);
  }
  args.push_back(out_arg->arg());

  FfmpegRunOptions ro;
  ro.record_pid = false;
  auto run = run_ffmpeg(*ffmpeg, args, ro);
  // A failed run may leave a partial file: the output is the caller's work file, which it
  // empties or removes.
  std::error_code ec;
  if (!run || !run->success()) return make_error(failure);
  if (!fs::exists(output, ec)) return make_error(failure);
  auto size = fs::file_size(output, ec);
  if (ec) return make_error("Cannot read output size: " + os_error_text(ec));
  // Exit 0 with an empty file is no result: it must never stand in for the source.
  if (size == 0) return make_error(failure);
  return static_cast<std::uint64_t>(size);
}

}  // namespace

// A lower value means better quality. Quality 80 gives 80 * 0.28 = 22.4, rounded 22, so 31 - 22 =
// 9; quality 100 gives 3 and quality 0 gives 31.
int ffmpeg_jpeg_qscale(int quality) {
  int n = 31 - static_cast<int>(std::lround(quality * 0.28));
  return std::clamp(n, 2, 31);
}

Result<std::uint64_t> compress_tiff_with_ffmpeg(const fs::path& input, const fs::path& output,
                                                const CompressionOptions& options, const SourceProbe& probe) {
  // Deflate is lossless, so the quality plays no part; `options` only brings the resize.
  return run_direct(input, output, {"-compression_algo", "deflate"}, options,
                    "Direct TIFF compression not available on this platform without FFmpeg", probe);
}

Result<std::uint64_t> convert_with_ffmpeg(const fs::path& input, const fs::path& output,
                                          const std::string& target_format, const CompressionOptions& options,
                                          const SourceProbe& probe) {
  // Stays empty for targets other than JPEG. `target_format` decides nothing else: FFmpeg picks
  // the format from the output's name.
  std::vector<std::string> own;
  if (extension_names_format(target_format, ImageFormat::JPEG))
    own = {"-q:v", std::to_string(ffmpeg_jpeg_qscale(options.ffmpeg_quality()))};
  return run_direct(input, output, own, options, "Direct conversion via sips or FFmpeg is not available", probe);
}

Result<std::uint64_t> compress_tiff_with_ffmpeg(const fs::path& input, const fs::path& output,
                                                const CompressionOptions& options) {
  // Without a probe, run_direct makes its own.
  return compress_tiff_with_ffmpeg(input, output, options, std::nullopt);
}

Result<std::uint64_t> convert_with_ffmpeg(const fs::path& input, const fs::path& output,
                                          const std::string& target_format, const CompressionOptions& options) {
  return convert_with_ffmpeg(input, output, target_format, options, std::nullopt);
}

}  // namespace qv
