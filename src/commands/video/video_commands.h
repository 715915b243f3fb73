#pragma once
// The page's video commands around the engine's probe and cancel: the FFmpeg they may
// need is found or downloaded here, and cloud placeholders are refused before a probe.
#include <string>

#include "commands/command.h"
#include "core/result.h"
#include "engine/video/probe.h"

namespace qv {

// Ensures FFmpeg (downloading it without events when the build can), then
// probes the file. Errors: a cloud placeholder, FFmpeg unobtainable, a
// missing file, FFmpeg that cannot be started.
Result<VideoMetadata> get_video_metadata(const std::string& path);

namespace cmd {
CommandOutcome get_video_metadata(const CommandRequest& req);
CommandOutcome cancel_video_compression(const CommandRequest& req);
}  // namespace cmd

}  // namespace qv
