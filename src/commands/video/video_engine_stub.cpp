// Until the video engine is built, every video answers one clear error text.
#include "commands/video/video_engine.h"

namespace qv {

static const char* kVideoUnavailable = "Video compression is not available in this build yet";

Result<json> compress_video(AppHandle*, const std::string&, const std::string&, const json&,
                            const std::optional<std::string>&) {
  return make_error(kVideoUnavailable);
}

}  // namespace qv
