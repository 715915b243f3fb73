#pragma once
// TIFF sources written by FFmpeg directly: TIFF again with Deflate, or JPEG, PNG, HEIC.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "engine/compression_options.h"
#include "engine/image/image.h"
#include "engine/routes/ffmpeg_decode.h"

namespace qv {

// FFmpeg's JPEG scale for a quality: 31 - round(q * 0.28), kept within 2..31.
int ffmpeg_jpeg_qscale(int quality);

// Size of the written output, or a failure text.
Result<std::uint64_t> compress_tiff_with_ffmpeg(const std::filesystem::path& input, const std::filesystem::path& output,
                                                const CompressionOptions& options);
Result<std::uint64_t> convert_with_ffmpeg(const std::filesystem::path& input, const std::filesystem::path& output,
                                          const std::string& target_format, const CompressionOptions& options);

// These forms take the source probe a caller already ran, so one file is not probed twice;
// its reader is the one the conversion names.
using SourceProbe = std::optional<ImageProbe>;
Result<std::uint64_t> compress_tiff_with_ffmpeg(const std::filesystem::path& input, const std::filesystem::path& output,
                                                const CompressionOptions& options, const SourceProbe& probe);
Result<std::uint64_t> convert_with_ffmpeg(const std::filesystem::path& input, const std::filesystem::path& output,
                                          const std::string& target_format, const CompressionOptions& options,
                                          const SourceProbe& probe);

}  // namespace qv
