/*
 * Reports whether the locator finds FFmpeg and where; both keys are set either way, with a null
 * path when nothing is found.
 */
#include "commands/video/check_ffmpeg.h"

#include "core/fs.h"
#include "engine/ffmpeg/locator.h"

namespace qv::cmd {

CommandOutcome check_ffmpeg(const CommandRequest&) {
  json status = json::object();
  if (auto p = find_ffmpeg()) {
    status["available"] = true;
    status["path"] = sanitize_utf8(p->string());
  } else {
    status["available"] = false;
    status["path"] = nullptr;
  }
  return status;
}

}  // namespace qv::cmd
