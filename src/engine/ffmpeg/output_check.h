#pragma once
// Whether a file FFmpeg wrote is whole: FFmpeg reads it back and decodes it,
// and its first video (or audio) stream must be of the codec that was asked for. An exit status of 0 proves neither:
// FFmpeg writes H.265 into AVI without a codec tag, and nothing decodes that stream; and an MPEG program stream can
// hold frames whose timestamps no reader recovers.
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

// Whether a reader of `container` (a lower-case extension) must rebuild the
// timing of frames the file does not time itself: MPEG program streams time
// only the first frame that starts in each packet, AVI none. Where every frame
// is timed, the muxer's own complaints during the encode show what a reader
// would meet, and a decode of the first frame is enough.
bool reader_rebuilds_timing(const std::string& container);

// Nothing when the first stream of `kind` is of `codec` (FFmpeg's name: "h264",
// "hevc", "vp9", "av1", "prores", "gif", "aac", ...) and decodes without an
// error line: with `whole`, every stream of the file to its end, else its first
// frame. Else the reason in one line (FFmpeg's first error line). An error too
// when FFmpeg cannot be started or `cancelled` answers true.
Result<void> check_output_stream(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                                 StreamKind kind, const std::string& codec, const std::function<bool()>& cancelled = {},
                                 bool whole = true);

}  // namespace qv
