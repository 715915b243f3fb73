#pragma once
// FFmpeg's argument list for cutting one stretch out of a video.
#include <cstddef>
#include <string>
#include <vector>

#include "engine/video/probe.h"

namespace qv {

// One subtitle stream of the source, its cues already cut to the stretch into a file of its own.
struct CutCueFile {
  std::string path;
  bool ass = false;             // ASS cues, copied as they are; else SubRip, written in the container's text format
  std::string language, title;  // the source stream's, given to the output's
};

// FFmpeg's arguments for the cut (the program not included), with the encoders
// `container` (the output's lower-case extension) holds: VP9 and Opus in WebM,
// MPEG audio in MPEG program streams.
// Every sound track of the source that the container holds is kept
// (`audio_streams` as the probe found them), each of `cut_cues` becomes a subtitle stream
// where the container takes text, and the source's attached files (fonts) stay where it
// holds them; a GIF is written by FFmpeg's GIF encoder through a palette of its own. A high
// dynamic range source (`hdr`) is mapped onto standard range BT.709: the cut is written 8-bit,
// and an interlaced one (`fields`) progressive. Every stream keeps its time from the cut, so
// picture, sound and cues stay together where the first frame after the cut comes late.
std::vector<std::string> trim_arguments(double start, double duration, const std::string& input,
                                        const std::string& output, const std::string& container = "mp4",
                                        std::size_t audio_streams = 0, const std::vector<CutCueFile>& cut_cues = {},
                                        std::size_t attachments = 0, bool hdr = false,
                                        FieldOrder fields = FieldOrder::Progressive);

}  // namespace qv
