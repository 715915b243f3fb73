// Watchers on real folders: the inotify watch, the filter, the tasks and the real
// engine, each in a temporary folder with a home folder of its own.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bridge/bridge.h"
#include "commands/folder_watcher/process_watched_file.h"
#include "commands/folder_watcher/watcher_commands.h"
#include "commands/folder_watcher/watcher_file.h"
#include "commands/folder_watcher/watcher_lifecycle.h"
#include "core/fs.h"
#include "startup/startup.h"
#include "unit/codecs_test_util.h"
#include "unit/support/files.h"
#include "unit/support/watcher_env.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::threads_named;
using testing::wait_until;
using testing::WatcherEnv;
using testing::write;

constexpr auto kLong = std::chrono::seconds(120);

std::string jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t quality = 95) {
  auto bytes = encode_image_bytes(testing::gradient(w, h), ImageFormat::JPEG, quality);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

std::vector<json> history() {
  auto text = read_file(home_dir_or_dot() / ".quorvane-history.json");
  if (!text) return {};
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) return {};
  return std::vector<json>(parsed->begin(), parsed->end());
}

// Nothing more happens: no task is left and no new one starts for a while.
void expect_quiet(WatcherEnv& env, std::size_t events) {
  ASSERT_TRUE(wait_until([] { return in_flight_count() == 0; }, kLong));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(in_flight_count(), 0u);
  EXPECT_EQ(env.app->events_named("folder-watcher-event").size(), events);
}

TEST(WatcherLive, OneFileInASameFolderWatcher) {
  const struct {
    const char* name;
    json settings;  // null: the defaults
    std::vector<std::string> names;
  } cases[] = {
      {"defaults", json(), {"photo.jpeg", "photo.jpg"}},
      {"in place", json{{"outputMode", "inplace"}, {"quality", 60}}, {"photo.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatcherEnv env;
    const fs::path in = env.dir / "in";
    fs::create_directories(in);
    json config = {{"id", "w1"}, {"folderPath", in.string()}, {"outputMode", "same"}};
    if (!c.settings.is_null()) config["compressionSettings"] = c.settings;
    ASSERT_TRUE(dispatch_sync(env.app.get(), "start_folder_watch", {{"config", config}}).ok());
    const std::string bytes = jpeg(320, 240);
    write(in / "photo.jpg", bytes);

    ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
    expect_quiet(env, 2);
    EXPECT_EQ(env.events("compressing").size(), 1u);
    EXPECT_TRUE(env.events("error").empty());
    EXPECT_EQ(names_in(in), c.names);
    const json done = env.events("done")[0];
    EXPECT_EQ(done["file"], "photo.jpg");
    EXPECT_EQ(done["originalSize"], bytes.size());
    EXPECT_LT(done["compressedSize"].get<std::uint64_t>(), bytes.size());
    EXPECT_EQ(fs::file_size(in / c.names[0]), done["compressedSize"].get<std::uint64_t>());

    // Watched files' records are written by a task of their own, soon after.
    ASSERT_TRUE(wait_until([] { return history().size() == 1; }, kLong));
    auto records = history();
    EXPECT_EQ(records[0]["isWatchBatch"], true);
    EXPECT_EQ(records[0]["fileCount"], 1);

    auto stats = env.app->events_named("folder-watcher-stats-update");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].second["processedCount"], 1);
    EXPECT_EQ(stats[0].second["stats"]["totalProcessed"], 1);
    auto counters = dispatch_sync(nullptr, "get_watcher_stats", {{"watcherId", "w1"}}).value();
    EXPECT_EQ(counters["processed"], 1);
    EXPECT_EQ(counters["savedBytes"], done["savedBytes"]);
    EXPECT_EQ(env.app->notifications.size(), 1u);
  }
}

TEST(WatcherLive, SubfolderModeWithSubfoldersDoesNotNest) {
  WatcherEnv env;
  const fs::path in = env.dir / "in";
  fs::create_directories(in / "deep");
  start_folder_watch(
      env.app.get(),
      json{{"id", "sub"}, {"folderPath", in.string()}, {"outputMode", "subfolder"}, {"includeSubfolders", true}});
  write(in / "a.jpg", jpeg(200, 150));
  write(in / "deep" / "b.jpg", jpeg(210, 150));
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 2; }, kLong));
  expect_quiet(env, 4);
  EXPECT_EQ(names_in(in / "compressed"), std::vector<std::string>{"a.jpeg"});
  EXPECT_EQ(names_in(in / "deep" / "compressed"), std::vector<std::string>{"b.jpeg"});
  EXPECT_TRUE(env.events("error").empty());
}

TEST(WatcherLive, ASlowWriterIsCompressedOnceWhenComplete) {
  WatcherEnv env;
  const fs::path in = env.dir / "in";
  fs::create_directories(in);
  start_folder_watch(env.app.get(), json{{"id", "slow"}, {"folderPath", in.string()}});
  const std::string bytes = jpeg(640, 480);
  // 80 chunks, one every 100 ms: 8 s of writing, far beyond the usual wait.
  std::thread writer([&] {
    int fd = ::open((in / "slow.jpg").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::size_t chunk = (bytes.size() + 79) / 80;
    for (std::size_t off = 0; off < bytes.size(); off += chunk) {
      ASSERT_TRUE(write_all(fd, std::string_view(bytes).substr(off, chunk)).ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(fd);
  });
  writer.join();
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
  expect_quiet(env, 2);
  EXPECT_EQ(env.events("done")[0]["originalSize"], bytes.size());
  EXPECT_EQ(names_in(in), (std::vector<std::string>{"slow.jpeg", "slow.jpg"}));
  EXPECT_TRUE(wait_until([] { return history().size() == 1; }, kLong));
  // The output is the whole picture.
  auto header = read_image_header_file(in / "slow.jpeg");
  ASSERT_TRUE(header.ok()) << header.error();
  EXPECT_EQ(header->width, 640u);
  EXPECT_EQ(header->height, 480u);
}

TEST(WatcherLive, NewFoldersRenamesAndFoldersMovedIn) {
  WatcherEnv env;
  const fs::path in = env.dir / "in";
  fs::create_directories(in);
  start_folder_watch(env.app.get(), json{{"id", "tree"},
                                         {"folderPath", in.string()},
                                         {"outputMode", "custom"},
                                         {"customOutputPath", (env.dir / "out").string()},
                                         {"includeSubfolders", true}});
  // A folder made and a file written in it at once.
  fs::create_directories(in / "new" / "deeper");
  write(in / "new" / "deeper" / "made.jpg", jpeg(100, 80));
  // A file renamed into the folder.
  write(env.dir / "staging" / "renamed.jpg", jpeg(110, 80));
  fs::rename(env.dir / "staging" / "renamed.jpg", in / "renamed.jpg");
  // A folder moved in with its files.
  write(env.dir / "staging" / "album" / "moved.jpg", jpeg(120, 80));
  fs::rename(env.dir / "staging" / "album", in / "album");
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 3; }, kLong));
  expect_quiet(env, 6);
  EXPECT_EQ(names_in(env.dir / "out"), (std::vector<std::string>{"made.jpeg", "moved.jpeg", "renamed.jpeg"}));
}

TEST(WatcherLive, AVideoGoesToTheVideoEngine) {
  WatcherEnv env;
  struct Call {
    std::string path, folder;
    json settings;
  };
  std::mutex mu;
  std::vector<Call> video_calls;
  std::atomic<int> image_calls{0};
  watch_wiring().compress_video = [&](AppHandle*, const std::string& path, const std::string& folder,
                                      const json& settings) -> Result<json> {
    const fs::path out = fs::path(folder) / "CLIP_compressed.ts";
    write(out, "small");
    std::lock_guard<std::mutex> l(mu);
    video_calls.push_back({path, folder, settings});
    return json{
        {"success", true}, {"compressedFilePath", out.string()}, {"compressedFileSize", 5}, {"originalFileSize", 20}};
  };
  watch_wiring().compress_images = [&](AppHandle*, const json&, const std::string&,
                                       const json&) -> Result<ordered_json> {
    ++image_calls;
    return make_error("not for videos");
  };
  const fs::path in = env.dir / "in";
  fs::create_directories(in);
  start_folder_watch(env.app.get(), json{{"id", "v"}, {"folderPath", in.string()}});
  write(in / "CLIP.TS", std::string(20, 'v'));
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
  expect_quiet(env, 2);
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(video_calls.size(), 1u);
  EXPECT_EQ(video_calls[0].path, (in / "CLIP.TS").string());
  EXPECT_EQ(video_calls[0].folder, in.string());
  EXPECT_EQ(video_calls[0].settings, json::parse(R"({"mode":"smart","onlyIfSmaller":true,"quality":80})"));
  EXPECT_EQ(image_calls, 0);
  EXPECT_EQ(env.events("done")[0]["savedBytes"], 15);
}

TEST(WatcherLive, StoppingAWatcherEndsItsThreads) {
  WatcherEnv env;
  const fs::path in = env.dir / "in";
  fs::create_directories(in);
  start_folder_watch(env.app.get(), json{{"id", "t"}, {"folderPath", in.string()}});
  EXPECT_TRUE(wait_until([] { return threads_named("qv-watch-event") == 1 && threads_named("qv-fs-watch") == 1; }));
  // Started again under its id: the first watcher's threads end, one pair is left.
  start_watcher(env.app.get(), json{{"id", "t"}, {"folderPath", in.string()}});
  EXPECT_TRUE(wait_until([] { return threads_named("qv-watch-event") == 1 && threads_named("qv-fs-watch") == 1; }));
  EXPECT_EQ(running_watcher_ids(), std::vector<std::string>{"t"});

  stop_folder_watch("t");
  EXPECT_TRUE(wait_until([] { return threads_named("qv-watch-event") == 0 && threads_named("qv-fs-watch") == 0; }));
  write(in / "late.jpg", jpeg(64, 48));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(in_flight_count(), 0u);
  EXPECT_TRUE(env.app->events().empty());
}

TEST(WatcherLive, RestoredAtStartUp) {
  WatcherEnv env;
  fs::create_directories(env.dir / "on");
  fs::create_directories(env.dir / "off");
  write(watchers_file_path(),
        json::array({json{{"id", "on"}, {"folderPath", (env.dir / "on").string()}},
                     json{{"id", "off"}, {"folderPath", (env.dir / "off").string()}, {"enabled", false}}})
            .dump());
  StartupSteps steps;
  steps.restore_watchers = default_startup_steps().restore_watchers;
  steps.spawn = [](std::function<void()>) {};
  setup_app(std::shared_ptr<AppHandle>(env.app.get(), [](AppHandle*) {}), steps);
  EXPECT_EQ(running_watcher_ids(), std::vector<std::string>{"on"});
  write(env.dir / "off" / "b.jpg", jpeg(90, 60));
  write(env.dir / "on" / "a.jpg", jpeg(90, 60));
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
  expect_quiet(env, 2);
  EXPECT_EQ(env.events("done")[0]["watcherId"], "on");
  EXPECT_EQ(names_in(env.dir / "off"), std::vector<std::string>{"b.jpg"});
}

TEST(WatcherLive, ASourceChangedDuringCompressionGoesRoundAgain) {
  WatcherEnv env;
  const fs::path in = env.dir / "in";
  fs::create_directories(in);
  std::atomic<int> calls{0};
  auto real = default_watch_wiring().compress_images;
  watch_wiring().compress_images = [&, real](AppHandle* app, const json& files, const std::string& folder,
                                             const json& settings) {
    auto answer = real(app, files, folder, settings);
    // The first time, a writer adds to the file while the engine works on it.
    if (++calls == 1) { std::ofstream(in / "grow.jpg", std::ios::binary | std::ios::app) << std::string(1000, '\0'); }
    return answer;
  };
  start_folder_watch(env.app.get(), json{{"id", "g"}, {"folderPath", in.string()}});
  const std::string bytes = jpeg(300, 200);
  write(in / "grow.jpg", bytes);
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
  expect_quiet(env, 3);  // compressing twice, done once
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(env.events("done")[0]["originalSize"], bytes.size() + 1000);
  EXPECT_EQ(names_in(in), (std::vector<std::string>{"grow.jpeg", "grow.jpg"}));  // the partial output went
  EXPECT_TRUE(wait_until([] { return history().size() == 2; }, kLong));          // each engine call records its batch
}

TEST(WatcherLive, ThreeHundredFilesAtOnceWithBoundedConcurrency) {
  WatcherEnv env;
  const fs::path in = env.dir / "in", staging = env.dir / "staging";
  fs::create_directories(in);
  std::atomic<int> running{0}, most{0}, calls{0};
  auto real = default_watch_wiring().compress_images;
  watch_wiring().compress_images = [&, real](AppHandle* app, const json& files, const std::string& folder,
                                             const json& settings) {
    int now = ++running;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {}
    ++calls;
    auto answer = real(app, files, folder, settings);
    --running;
    return answer;
  };
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) write(staging / ("f" + std::to_string(i) + ".jpg"), jpeg(96 + i % 7, 72));
  start_folder_watch(env.app.get(), json{{"id", "many"}, {"folderPath", in.string()}});
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = "f" + std::to_string(i) + ".jpg";
    fs::copy_file(staging / n, in / n);
  }
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == kFiles; }, std::chrono::seconds(600)))
      << env.events("done").size() << " done, " << env.events("error").size() << " failed";
  expect_quiet(env, 2 * kFiles);
  EXPECT_EQ(calls, kFiles);
  EXPECT_GE(most, 1);
  EXPECT_LE(most, static_cast<int>(watch_engine_slots()));
  EXPECT_EQ(names_in(in).size(), 2u * kFiles);
  EXPECT_EQ(get_watcher_stats("many")["processed"], kFiles);
  EXPECT_TRUE(wait_until([] { return history().size() == kFiles; }, kLong));
}

}  // namespace
}  // namespace qv
