#pragma once
// The page's trim command: its options read, FFmpeg found or downloaded, and the engine's cut.
#include "commands/command.h"
#include "core/json.h"
#include "core/result.h"
#include "engine/video/trim_job.h"

namespace qv {

// A TrimVideoResult ({duration, note?, outputPath, outputSize, success} or
// {error, success}), or an error text: FFmpeg unobtainable, "Missing
// inputPath", a missing input, FFmpeg that cannot be started.
Result<json> trim_video(const json& options);

namespace cmd {
CommandOutcome trim_video(const CommandRequest& req);
}  // namespace cmd

}  // namespace qv
