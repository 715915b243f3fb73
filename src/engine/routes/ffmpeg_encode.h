#pragma once
// TIFF sources written by FFmpeg directly: TIFF again with Deflate, or JPEG, PNG, HEIC.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/routes/routes.h"

namespace qv {

// The conversion quality: a non-negative integer `quality` clamped to 1..100, else 80.
int ffmpeg_convert_quality(const json& options);
// FFmpeg's JPEG scale for a quality: 31 - round(q * 0.28), kept within 2..31.
int ffmpeg_jpeg_qscale(int quality);

// compress_tiff_with_ffmpeg and convert_with_ffmpeg are declared in routes.h.

}  // namespace qv
