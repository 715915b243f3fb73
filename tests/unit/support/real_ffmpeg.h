#pragma once
// A test fixture that runs the machine's own FFmpeg (skipped where there is none)
// in a temporary home, with clips made from FFmpeg's test card.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/ffmpeg/locator.h"
#include "unit/support/lavfi_clip.h"
#include "unit/support/temp_dir.h"

namespace qv::testing {

class RealFfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ffmpeg_env_override(std::nullopt);
    auto f = find_ffmpeg();
    if (!f) GTEST_SKIP() << "no FFmpeg on this machine";
    ffmpeg = *f;
    unsetenv("XDG_DOCUMENTS_DIR");
  }
  // `seconds` of test card at `size` with a tone, encoded with `codec` (the container follows the name).
  std::filesystem::path make_clip(const std::string& name, const std::vector<std::string>& codec, double seconds,
                                  const std::string& size) {
    std::filesystem::path p = t / name;
    auto r = make_lavfi_clip(ffmpeg, p, codec, std::to_string(seconds), size);
    EXPECT_TRUE(r.ok() && r->success()) << name << ": " << (r.ok() ? r->err : r.error());
    return p;
  }

  TempDir t;
  ScopedHome home{t.path()};
  std::filesystem::path ffmpeg;
};

}  // namespace qv::testing
