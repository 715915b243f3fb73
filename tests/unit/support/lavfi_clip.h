#pragma once
// Clips made with FFmpeg's lavfi test card and a tone, for tests and benchmarks
// (header only, so a benchmark can use it without the test libraries).
#include <filesystem>
#include <string>
#include <vector>

#include "core/subprocess.h"

namespace qv::testing {

// Writes `out` (making its folder): `seconds` of test card at `size` and `rate`
// with a tone, encoded with `codec`; the container follows the name.
inline Result<ProcessResult> make_lavfi_clip(const std::filesystem::path& ffmpeg, const std::filesystem::path& out,
                                             const std::vector<std::string>& codec, const std::string& seconds,
                                             const std::string& size, int rate = 10) {
  std::vector<std::string> argv = {ffmpeg.string(),
                                   "-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=" + size + ":rate=" + std::to_string(rate) + ":duration=" + seconds,
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=duration=" + seconds,
                                   "-shortest",
                                   "-pix_fmt",
                                   "yuv420p"};
  argv.insert(argv.end(), codec.begin(), codec.end());
  std::filesystem::create_directories(out.parent_path());
  argv.push_back(out.string());
  return run_process(argv);
}

}  // namespace qv::testing
