// Placeholder until the pipeline lands (removed by that merge).
#include "commands/compression/compress_file.h"

namespace qv {
Result<json> compress_file(const std::string&, const std::string&, const std::string&, const json&,
                           const std::optional<std::string>&, const CancelToken*) {
  return make_error("Image compression is not available in this build yet");
}
}  // namespace qv
