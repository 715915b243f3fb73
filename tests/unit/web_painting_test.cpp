// The page composites through GL only where a GPU can be reached: a render node the process
// may open.
#include "startup/web_painting.h"

#include <gtest/gtest.h>

#include <fstream>

#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::TempDir;

void touch(const std::filesystem::path& p) { std::ofstream(p) << ""; }

TEST(WebPainting, ARenderNodeIsWhatMakesTheGpuReachable) {
  struct Case {
    const char* what;
    std::vector<const char*> entries;
    bool reachable;
  };
  for (const Case& c : std::vector<Case>{{"no folder", {}, false},
                                         {"an empty folder", {"."}, false},
                                         {"a display card only", {"card0"}, false},
                                         {"a render node", {"card0", "renderD128"}, true}}) {
    TempDir dir;
    const auto dri = dir / "dri";
    for (const char* e : c.entries) {
      std::filesystem::create_directories(dri);
      if (std::string(e) != ".") touch(dri / e);
    }
    EXPECT_EQ(gpu_reachable(dri.string()), c.reachable) << c.what;
  }
}

}  // namespace
}  // namespace qv
