// Until the video engine is built, a video job fails with a clear text.
#include "commands/video/compress_video.h"

namespace qv {
Result<json> compress_video(AppHandle*, const std::string&, const std::string&, const json&,
                            const std::optional<std::string>&, const CancelToken*) {
  return make_error("Video compression is not available in this version");
}
}  // namespace qv
