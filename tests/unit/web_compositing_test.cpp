// The page composites through GL only where a GPU can be reached: a render node the process
// may open.
#include "startup/web_compositing.h"

#include <gtest/gtest.h>

#include <fstream>

#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::TempDir;

void touch(const std::filesystem::path& p) { std::ofstream(p) << ""; }

TEST(WebCompositing, ARenderNodeIsWhatMakesTheGpuReachable) {
  struct Case {
    const char* what;
    bool folder;
    std::vector<const char*> files;
    bool reachable;
  };
  for (const Case& c : std::vector<Case>{{"no folder", false, {}, false},
                                         {"an empty folder", true, {}, false},
                                         {"a display card only", true, {"card0"}, false},
                                         {"a render node", true, {"card0", "renderD128"}, true}}) {
    TempDir dir;
    const auto dri = dir / "dri";
    if (c.folder) std::filesystem::create_directories(dri);
    for (const char* f : c.files) touch(dri / f);
    EXPECT_EQ(gpu_reachable(dri.string()), c.reachable) << c.what;
  }
}

}  // namespace
}  // namespace qv
