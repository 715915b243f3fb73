#pragma once
// Whether a file FFmpeg wrote can be played: FFmpeg reads it back and decodes
// the first frame of its first video (or audio) stream, which must be of the
// codec that was asked for. An exit status of 0 proves neither: FFmpeg writes
// H.265 into AVI without a codec tag, and nothing decodes that stream.
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"

namespace qv {

enum class StreamKind { Video, Audio };

// The codec of the first stream of `kind` in FFmpeg's description of its
// input ("Stream #0:0: Video: hevc (Main) ..." gives "hevc"); empty when none.
std::string first_stream_codec(const std::string& description, StreamKind kind);

// Nothing when the file holds a decodable stream of `kind` whose codec is
// `codec` (FFmpeg's name: "h264", "hevc", "vp9", "av1", "prores", "gif",
// "aac", ...); else the reason in one line. An error too when FFmpeg cannot
// be started or `cancelled` answers true.
Result<void> check_output_stream(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                                 StreamKind kind, const std::string& codec,
                                 const std::function<bool()>& cancelled = {});

}  // namespace qv
