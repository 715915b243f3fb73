// Every kind of video failure, made by the real job, as each caller hands it on: the page's
// command rejects or answers `success: false`, the batch writes its entry, the tool server
// answers its two tools, and a watcher reports the reason.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "commands/compression/compress_images.h"
#include "commands/folder_watcher/watcher_lifecycle.h"
#include "commands/video/ffmpeg_download.h"
#include "core/fs.h"
#include "engine/ffmpeg/locator.h"
#include "engine/results/incomplete_source.h"
#include "engine/video/probe.h"
#include "mcp/tools.h"
#include "unit/support/files.h"
#include "unit/support/wait.h"
#include "unit/support/watcher_env.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::wait_until;
using testing::write;

// The FFmpeg the job finds: none, one that cannot be started, or the machine's own.
enum class Engine { None, CannotStart, Machine };

void use_engine(Engine e, const fs::path& dir) {
  if (e == Engine::Machine) {
    set_ffmpeg_env_override(std::nullopt);
    return;
  }
  FfmpegEnv env;  // nothing in the home folder, and no download address in this build
  env.fixed.clear();
  if (e == Engine::CannotStart) {
    // Executable, but its interpreter does not exist: the system refuses to start it.
    const fs::path fake = dir / "bin/ffmpeg";
    write(fake, "#!/nonexistent/interpreter\n");
    ::chmod(fake.c_str(), 0755);
    env.fixed = {fake};
  }
  set_ffmpeg_env_override(env);
}

TEST(VideoFailure, EachKindReachesEveryCallerInItsForm) {
  const struct Case {
    const char* name;
    Engine engine;
    std::string bytes;  // the clip's content
    bool rejects;       // the page's call is rejected rather than answered
    ErrorKind kind;
    std::string text;
    // A watcher asks for a whole source: a file FFmpeg finds cut short is waited for, then incomplete.
    std::string watcher_text;
  } cases[] = {
      {"no video engine", Engine::None, "anything", true, ErrorKind::NoVideoEngine, kFfmpegNotInstalledText, ""},
      {"FFmpeg cannot be started", Engine::CannotStart, "anything", true, ErrorKind::Failed, "", ""},
      {"not a video", Engine::Machine, std::string(5000, 'x'), false, ErrorKind::Failed, kNotAVideoText,
       kIncompleteSourceText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WatcherEnv env;
    const fs::path dir = env.dir / "in";
    const fs::path clip = dir / "clip.mp4";
    write(clip, c.bytes);
    use_engine(c.engine, env.dir.path());
    if (c.engine == Engine::Machine && !find_ffmpeg()) GTEST_SKIP() << "no FFmpeg on this machine";
    const std::string out = (env.dir / "out").string();

    // The page's command.
    auto page = dispatch_sync(env.app.get(), "compress_video",
                              {{"inputPath", clip.string()}, {"outputFolder", out}, {"options", json::object()}});
    std::string text = c.text;
    if (c.rejects) {
      ASSERT_FALSE(page.ok()) << page->dump();
      EXPECT_EQ(page.error_kind(), c.kind);
      if (text.empty()) text = page.error();  // the system's own words for the refused start
      EXPECT_EQ(page.error(), text);
    } else {
      ASSERT_TRUE(page.ok()) << page.error();
      EXPECT_EQ(*page, (json{{"error", text}, {"originalFileName", "clip.mp4"}, {"success", false}}));
    }
    ASSERT_FALSE(text.empty());
    const json own_answer = {{"error", text}, {"originalFileName", "clip.mp4"}, {"success", false}};

    // The batch's entry: a job that could not be taken up leaves a failed entry of its own making.
    json files = json::array({json{{"path", clip.string()}, {"name", "clip.mp4"}}});
    auto batch = compress_images(env.app.get(), files, out, json::object());
    ASSERT_TRUE(batch.ok()) << batch.error();
    ASSERT_EQ((*batch)["results"].size(), 1u);
    json entry = own_answer;
    entry["sourcePath"] = clip.string();
    if (c.rejects) entry.update({{"compressedFileSize", 0}, {"originalFileSize", 0}});
    EXPECT_EQ(json((*batch)["results"][0]), entry);
    EXPECT_EQ(json((*batch)["failedCompressionsCount"]), 1) << batch->dump();

    // The tool server: one file answers as the page does; a folder lists the file's failure.
    auto tool = mcp::compress_media({{"filePath", clip.string()}, {"outputPath", out}});
    if (c.rejects) {
      ASSERT_FALSE(tool.ok());
      EXPECT_EQ(tool.error_kind(), c.kind);
      EXPECT_EQ(tool.error(), text);
    } else {
      ASSERT_TRUE(tool.ok()) << tool.error();
      EXPECT_EQ(*tool, own_answer);
    }
    auto folder = mcp::batch_compress({{"inputDir", dir.string()}, {"outputDir", out}});
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ((*folder)["failed"], 1);
    ASSERT_EQ((*folder)["results"].size(), 1u);
    const json listed = c.rejects ? json{{"error", text}, {"file", clip.string()}} : own_answer;
    EXPECT_EQ((*folder)["results"][0], listed);

    // A watcher reports the reason, whatever the form.
    watch_wiring().settle.poll = std::chrono::milliseconds(50);
    watch_wiring().settle.incomplete_quiet = std::chrono::milliseconds(300);
    const fs::path watched = env.dir / "watched";
    fs::create_directories(watched);
    ASSERT_TRUE(dispatch_sync(env.app.get(), "start_folder_watch",
                              {{"config", {{"id", "w"}, {"folderPath", watched.string()}, {"outputMode", "same"}}}})
                    .ok());
    write(watched / "clip.mp4", c.bytes);
    ASSERT_TRUE(wait_until([&] { return env.events("error").size() == 1; }, std::chrono::seconds(120)));
    EXPECT_EQ(env.events("error")[0]["error"], c.watcher_text.empty() ? first_line(text) : c.watcher_text);
    env.quiesce();
    EXPECT_TRUE(env.events("done").empty());
  }
  set_ffmpeg_env_override(std::nullopt);
}

}  // namespace
}  // namespace qv
