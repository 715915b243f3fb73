#pragma once
// Whether a file FFmpeg wrote is whole: FFmpeg reads it back and decodes every
// stream to its end, and its first video (or audio) stream must be of the
// codec that was asked for. An exit status of 0 proves neither: FFmpeg writes
// H.265 into AVI without a codec tag, and nothing decodes that stream; and an
// MPEG program stream can hold frames whose timestamps no reader recovers.
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"

namespace qv {

enum class StreamKind { Video, Audio };

// The codec of the first stream of `kind` in FFmpeg's description of its
// input ("Stream #0:0: Video: hevc (Main) ..." gives "hevc"); empty when none.
std::string first_stream_codec(const std::string& description, StreamKind kind);

// FFmpeg's stderr written with "-loglevel level+...": the lines it tagged as an
// error ("[null @ 0x..] [error] Application provided invalid ..."), without
// the tag, joined by "\n"; and the rest, untagged, in `description`.
std::string tagged_error_lines(const std::string& stderr_text, std::string* description = nullptr);

// Nothing when every stream of the file decodes to its end without an error
// line and its first stream of `kind` is of `codec` (FFmpeg's name: "h264",
// "hevc", "vp9", "av1", "prores", "gif", "aac", ...); else the reason in one
// line (FFmpeg's first error line). An error too when FFmpeg cannot be
// started or `cancelled` answers true.
Result<void> check_output_stream(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                                 StreamKind kind, const std::string& codec,
                                 const std::function<bool()>& cancelled = {});

}  // namespace qv
