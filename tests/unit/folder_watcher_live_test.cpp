// Watchers on real folders: the inotify watch, the filter, the tasks and the real
// engine, each in a temporary folder with a home folder of its own.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "bridge/bridge.h"
#include "commands/folder_watcher/own_outputs.h"
#include "commands/folder_watcher/process_watched_file.h"
#include "commands/folder_watcher/watcher_commands.h"
#include "commands/folder_watcher/watcher_file.h"
#include "commands/folder_watcher/watcher_lifecycle.h"
#include "commands/video/video_commands.h"
#include "core/dir_watch.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/codecs/codecs.h"
#include "engine/ffmpeg/locator.h"
#include "engine/results/incomplete_source.h"
#include "startup/startup.h"
#include "unit/codecs_test_util.h"
#include "unit/support/files.h"
#include "unit/support/lavfi_clip.h"
#include "unit/support/pdf_fixtures.h"
#include "unit/support/watcher_env.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::threads_named;
using testing::wait_until;
using testing::WatcherEnv;
using testing::write;

// An upper limit for waits on real compressions, wide enough for a slow machine.
constexpr auto kLong = std::chrono::seconds(120);

// The high default quality leaves the watcher something to save; the first test requires the
// output to be smaller than this input.
std::string jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t quality = 95) {
  auto bytes = encode_image_bytes(testing::gradient(w, h), ImageFormat::JPEG, quality);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

// Reads the history from the current home folder. A file that is missing, cannot be parsed or is
// no array counts as empty, so the function can be polled before the first record is there.
std::vector<json> history() {
  auto text = read_file(home_dir_or_dot() / ".quorvane-history.json");
  if (!text) return {};
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) return {};
  return std::vector<json>(parsed->begin(), parsed->end());
}

// Holds the watchers file's lock while reading, as the running watchers may change the file
// meanwhile. An unknown id gives an empty object, on which contains() and value() still work.
json stored_entry(const std::string& id) {
  WatchersFileLock lock;
  for (const auto& e : load_watchers())
    if (e.is_object() && e.value("id", "") == id) return e;
  return json::object();
}

// Nothing more happens: no task is left and no new one starts for a while.
void expect_quiet(WatcherEnv& env, std::size_t events) {
  // First the running tasks must end, then two seconds must pass without a new one. The count
  // covers every type of watcher event since the start of the test: a file that succeeds gives
  // two, compressing and done. An output taken for a new source would raise it.
  ASSERT_TRUE(wait_until([] { return in_flight_count() == 0; }, kLong));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(in_flight_count(), 0u);
  EXPECT_EQ(env.app->events_named("folder-watcher-event").size(), events);
}

TEST(WatcherLive, OneFileInASameFolderWatcher) {
  const struct {
    const char* name;
    // A null setting leaves compressionSettings out of the config altogether, which is not the
    // same as sending an empty object.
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
    // The in-place choice inside the compression settings wins over the "same" output mode above:
    // that case ends with a single file in the folder.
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
    // The first name is the output in both cases: "photo.jpeg" sorts before "photo.jpg", and in
    // place the source itself holds the result.
    EXPECT_EQ(fs::file_size(in / c.names[0]), done["compressedSize"].get<std::uint64_t>());

    // Watched files' records are written by a task of their own, soon after.
    ASSERT_TRUE(wait_until([] { return history().size() == 1; }, kLong));
    auto records = history();
    EXPECT_EQ(records[0]["isWatchBatch"], true);
    EXPECT_EQ(records[0]["fileCount"], 1);

    // One finished file gives one stats update, and its numbers must agree with the counters asked
    // for by id. The counters need no app, hence the null.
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
  // The subfolder exists before the watcher starts, so both levels are watched from the beginning.
  fs::create_directories(in / "deep");
  start_folder_watch(
      env.app.get(),
      json{{"id", "sub"}, {"folderPath", in.string()}, {"outputMode", "subfolder"}, {"includeSubfolders", true}});
  write(in / "a.jpg", jpeg(200, 150));
  write(in / "deep" / "b.jpg", jpeg(210, 150));
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 2; }, kLong));
  // Two files with two events each. The "compressed" folders lie inside the watched tree, so an
  // output picked up from there would add events and a further folder level.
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
    // One descriptor stays open for the whole time, so the file is closed after writing just once,
    // at the end. The tests further down close it after each piece instead.
    int fd = ::open((in / "slow.jpg").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Rounded up, so the bytes fit in at most 80 chunks and the last one may be shorter.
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
  // The size reported is that of the finished file, so no earlier, shorter state was taken.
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
  // A watch on a new folder can be set no sooner than its creation is noticed, and the file may be
  // there by then. It is found if the watcher also looks through the new folder.
  write(in / "new" / "deeper" / "made.jpg", jpeg(100, 80));
  // A file renamed into the folder.
  write(env.dir / "staging" / "renamed.jpg", jpeg(110, 80));
  // A rename brings the file in complete, with no write or close inside the watched folder to
  // announce it.
  fs::rename(env.dir / "staging" / "renamed.jpg", in / "renamed.jpg");
  // A folder moved in with its files.
  write(env.dir / "staging" / "album" / "moved.jpg", jpeg(120, 80));
  // The system reports the folder's move alone and says nothing of the file in it.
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
  // The replaced engine functions run on the watcher's threads while the test reads their records,
  // so the list is guarded and the image counter is atomic.
  std::mutex mu;
  std::vector<Call> video_calls;
  std::atomic<int> image_calls{0};
  // Stands in for the video engine: it writes an output of 5 bytes and reports 20 before and 5
  // after, from which the watcher has to work out the 15 saved bytes. The output is itself a .ts
  // file in the watched folder and must not be taken as a new video.
  watch_wiring().compress_video = [&](AppHandle*, const std::string& path, const std::string& folder,
                                      const BatchOptions& settings, WatchEngineCall&) -> VideoJobAnswer {
    const fs::path out = fs::path(folder) / "CLIP_compressed.ts";
    write(out, "small");
    std::lock_guard<std::mutex> l(mu);
    video_calls.push_back({path, folder, settings.given});
    VideoCompressionResult r;
    r.compressed_file_path = out.string();
    r.compressed_file_size = 5;
    r.original_file_size = 20;
    return VideoFileOutcome(r);
  };
  // Counts and refuses. A video sent the wrong way would show as a call here and as an error
  // event.
  watch_wiring().compress_image = [&](AppHandle*, const FileEntry&, const std::string&, const BatchOptions&,
                                      WatchEngineCall&) -> Result<BatchFileOutcome> {
    ++image_calls;
    return make_error("not for videos");
  };
  const fs::path in = env.dir / "in";
  fs::create_directories(in);
  start_folder_watch(env.app.get(), json{{"id", "v"}, {"folderPath", in.string()}});
  // An upper-case extension must be known as a video too.
  write(in / "CLIP.TS", std::string(20, 'v'));
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
  expect_quiet(env, 2);
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(video_calls.size(), 1u);
  EXPECT_EQ(video_calls[0].path, (in / "CLIP.TS").string());
  EXPECT_EQ(video_calls[0].folder, in.string());
  // No settings were given in the config, so these are the defaults the watcher fills in for
  // itself.
  EXPECT_EQ(video_calls[0].settings, json::parse(R"({"mode":"smart","onlyIfSmaller":true,"quality":80})"));
  EXPECT_EQ(image_calls, 0);
  EXPECT_EQ(env.events("done")[0]["savedBytes"], 15);
}

TEST(WatcherLive, StoppingAWatcherEndsItsThreads) {
  WatcherEnv env;
  const fs::path in = env.dir / "in";
  fs::create_directories(in);
  start_folder_watch(env.app.get(), json{{"id", "t"}, {"folderPath", in.string()}});
  // A running watcher has two threads, one that reads the file system's events and one that
  // handles them. They are counted by name, so a thread left behind by an earlier watcher shows as
  // a second one.
  EXPECT_TRUE(wait_until([] { return threads_named("qv-watch-event") == 1 && threads_named("qv-fs-watch") == 1; }));
  // Started again under its id: the first watcher's threads end, one pair is left.
  start_watcher(env.app.get(), json{{"id", "t"}, {"folderPath", in.string()}});
  EXPECT_TRUE(wait_until([] { return threads_named("qv-watch-event") == 1 && threads_named("qv-fs-watch") == 1; }));
  EXPECT_EQ(running_watcher_ids(), std::vector<std::string>{"t"});

  stop_folder_watch("t");
  // Stopping does not promise that the threads are gone on return, so the test waits for them
  // before it writes the late file.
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
  // Of the start-up steps, the restoring of watchers is the real one, and work handed to spawn is
  // dropped, so no background job runs beside the test.
  StartupSteps steps;
  steps.restore_watchers = default_startup_steps().restore_watchers;
  steps.spawn = [](std::function<void()>) {};
  // The environment owns the app. The shared pointer gets a deleter that does nothing, or the app
  // would be destroyed twice.
  setup_app(std::shared_ptr<AppHandle>(env.app.get(), [](AppHandle*) {}), steps);
  EXPECT_EQ(running_watcher_ids(), std::vector<std::string>{"on"});
  write(env.dir / "off" / "b.jpg", jpeg(90, 60));
  write(env.dir / "on" / "a.jpg", jpeg(90, 60));
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
  expect_quiet(env, 2);
  EXPECT_EQ(env.events("done")[0]["watcherId"], "on");
  // The disabled watcher's folder keeps its source and gains no output.
  EXPECT_EQ(names_in(env.dir / "off"), std::vector<std::string>{"b.jpg"});
}

TEST(WatcherLive, ARestoredWatcherFindsWhatArrivedWhileTheProgramStarted) {
  WatcherEnv env;
  fs::create_directories(env.dir / "restored" / "sub");
  fs::create_directories(env.dir / "started");
  // Both came after this process started and before any watcher was armed.
  write(env.dir / "restored" / "early.jpg", jpeg(90, 60));
  write(env.dir / "restored" / "sub" / "deep.jpg", jpeg(90, 60));
  write(env.dir / "started" / "before.jpg", jpeg(90, 60));
  write(watchers_file_path(),
        json::array({json{{"id", "r"}, {"folderPath", (env.dir / "restored").string()}, {"includeSubfolders", true}}})
            .dump());
  // The restored watcher has to find files that were there before it, including those in
  // subfolders, for which no file system event will come.
  restore_watchers(env.app.get());
  // A watcher started from the page looks at nothing that was there before it.
  start_watcher(env.app.get(), json{{"id", "s"}, {"folderPath", (env.dir / "started").string()}});
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 2; }, kLong));
  expect_quiet(env, 4);  // "compressing" and "done" for each of the two
  std::set<std::string> done;
  // File and watcher are joined to one string, so the set shows who compressed what, and the order
  // in which the two finish does not matter.
  for (const auto& e : env.events("done"))
    done.insert(e["file"].get<std::string>() + "@" + e["watcherId"].get<std::string>());
  EXPECT_EQ(done, (std::set<std::string>{"early.jpg@r", "deep.jpg@r"}));
  EXPECT_EQ(names_in(env.dir / "started"), std::vector<std::string>{"before.jpg"});
}

// ---------------------------------------------------------------- the watchers' own outputs

using qv::testing::self_exe;

// What a user's tools do to a file long after it was written: a touch, and a sync client's copy
// of the same bytes put in its place.
void touch_and_replace(const fs::path& p) {
  // Null times set both timestamps to now and leave the content alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0) << p;
  const fs::path copy = p.parent_path() / ("sync-" + p.filename().string() + ".part");
  fs::copy_file(p, copy);
  // The copy lies in the same folder, so the rename swaps it in as one step. The path then leads
  // to another inode with the same bytes, and a memory that went by inode alone would take it for
  // a new file.
  fs::rename(copy, p);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0) << p;
}

// The folders an output mode writes into, in a watched folder `in`.
struct OwnOutputCase {
  const char* name;
  json config;  // without id and folderPath
  fs::path (*outputs)(const fs::path& in);
};

// In the first and third case the outputs land among the sources; in the second they go to a
// folder of their own below the watched one.
const OwnOutputCase kOwnOutputCases[] = {
    {"same folder", json{{"outputMode", "same"}}, [](const fs::path& in) { return in; }},
    {"subfolder", json{{"outputMode", "subfolder"}}, [](const fs::path& in) { return in / "compressed"; }},
    {"custom folder that is the watched one", json{{"outputMode", "custom"}}, [](const fs::path& in) { return in; }},
};

json own_output_config(const OwnOutputCase& c, const fs::path& in) {
  json config = c.config;
  config["id"] = "own";
  config["folderPath"] = in.string();
  // The custom path is the watched folder itself and is known just once the temporary folder
  // exists, so it cannot stand in the table.
  if (config["outputMode"] == "custom") config["customOutputPath"] = in.string();
  return config;
}

std::vector<fs::path> outputs_of(const OwnOutputCase& c, const fs::path& in) {
  std::vector<fs::path> out;
  // Sources end in .jpg and outputs in .jpeg, which tells them apart where both lie in one folder.
  for (const auto& n : names_in(c.outputs(in)))
    if (n.ends_with(".jpeg")) out.push_back(c.outputs(in) / n);
  return out;
}

TEST(WatcherLive, OutputsTouchedLongAfterAreNeverCompressedAgain) {
  for (const auto& c : kOwnOutputCases) {
    SCOPED_TRACE(c.name);
    WatcherEnv env;
    const fs::path in = env.dir / "in";
    fs::create_directories(in);
    start_folder_watch(env.app.get(), own_output_config(c, in));
    // Widths of 200, 201 and 202 give each file a content of its own.
    for (int i = 0; i < 3; ++i) write(in / testing::numbered("f", i, ".jpg"), jpeg(200 + i, 150));
    ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 3; }, kLong)) << env.events("done").size();
    expect_quiet(env, 6);
    const auto outputs = outputs_of(c, in);
    ASSERT_EQ(outputs.size(), 3u);
    for (const auto& o : outputs) {
      // Long after: the time window for fresh outputs is over.
      forget_recent_output(watch_key(o));
      // Comes after the recent output is forgotten. In the other order the time window could
      // swallow the events, and the lasting record would not be tested.
      touch_and_replace(o);
    }
    // Still six events: neither the touches nor the replaced copies started a task.
    expect_quiet(env, 6);
    EXPECT_EQ(outputs_of(c, in), outputs);
    // The sources compress as ever when they are written anew.
    write(in / "f0.jpg", jpeg(260, 150));
    ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 4; }, kLong));
    expect_quiet(env, 8);
    // The fourth done event, at index 3, is for the rewritten source. Knowing the outputs must not
    // make the watcher deaf to new content under an old source name.
    EXPECT_EQ(env.events("done")[3]["file"], "f0.jpg");
    EXPECT_TRUE(env.events("error").empty());
  }
}

// What indexers, backup and sync tools do to a file long after a watcher compressed it: its
// attributes change, or the same bytes are put in its place. Its content is what was compressed.
struct SameContent {
  const char* what;
  void (*apply)(const fs::path&);
};
const SameContent kSameContent[] = {
    {"touch", [](const fs::path& p) { EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0); }},
    {"chmod 600", [](const fs::path& p) { EXPECT_EQ(::chmod(p.c_str(), 0600), 0); }},
    {"an indexer's attribute",
     [](const fs::path& p) { EXPECT_EQ(::setxattr(p.c_str(), "user.baloo.rating", "8", 1, 0), 0); }},
    {"touch -a",
     [](const fs::path& p) {
       // The access time is set to now and the modification time is left out, so just the former
       // and the inode's change time move.
       const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
       EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
     }},
    {"the same bytes renamed over it",
     [](const fs::path& p) {
       // Written under another name and renamed, so the source gets a new inode while its bytes
       // stay the same.
       const fs::path copy = p.parent_path() / ".sync-copy.part";
       fs::copy_file(p, copy);
       fs::rename(copy, p);
     }},
};

TEST(WatcherLive, ACompressedFileWhoseContentStaysIsNotCompressedAgain) {
  for (const auto& mode : {kOwnOutputCases[0], kOwnOutputCases[1]}) {
    SCOPED_TRACE(mode.name);
    WatcherEnv env;
    const fs::path in = env.dir / "in";
    fs::create_directories(in);
    start_folder_watch(env.app.get(), own_output_config(mode, in));
    write(in / "pic.jpg", jpeg(240, 160));
    ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
    expect_quiet(env, 2);
    const auto outputs = outputs_of(mode, in);
    ASSERT_EQ(outputs.size(), 1u);
    // The bytes are kept, not just the name, because a second compression could write the same
    // file name again.
    const std::string output = testing::slurp(outputs[0]);
    // The changes are made one after another to the same file, each on top of those before it, and
    // the total must stay at two events throughout.
    for (const auto& change : kSameContent) {
      SCOPED_TRACE(change.what);
      change.apply(in / "pic.jpg");
      expect_quiet(env, 2);
      EXPECT_EQ(outputs_of(mode, in), outputs);
      EXPECT_EQ(testing::slurp(outputs[0]), output);
    }
    // New content of the same name is compressed again, once.
    write(in / "pic.jpg", jpeg(300, 160));
    ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 2; }, kLong));
    expect_quiet(env, 4);
    EXPECT_TRUE(env.events("error").empty());
  }
}

// Run by the test below in a process of its own, as the next start of the program: its watcher
// is restored, and the earlier run's outputs are touched.
TEST(WatcherLiveChild, TouchesTheOutputsOfAnEarlierRun) {
  // An ordinary run of all tests has no such variable and skips this one; the test below sets it
  // for its child process.
  const char* in = std::getenv("QV_OWN_IN");
  if (!in) GTEST_SKIP() << "only as the restarted process of the test below";
  ::setenv("HOME", std::getenv("QV_OWN_HOME"), 1);
  testing::FakeApp app;
  // Nothing is configured here. The watcher comes from the file the earlier run left in the home
  // folder, which had to be set first.
  restore_watchers(&app);
  ASSERT_EQ(running_watcher_ids(), std::vector<std::string>{"own"});
  for (const auto& e : fs::directory_iterator(in))
    if (e.path().extension() == ".jpeg") touch_and_replace(e.path());
  // Gives the events of the touched files time to start a task; the wait for tasks alone could
  // succeed before the first one begins.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(wait_until([] { return in_flight_count() == 0; }, kLong));
  EXPECT_TRUE(app.events_named("folder-watcher-event").empty()) << app.events_named("folder-watcher-event")[0].second;
  stop_watcher("own");
  // The _exit that follows does not flush buffered output, and the parent prints this process's
  // output when it fails. The exit code carries the test's verdict.
  std::fflush(stdout);
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(WatcherLive, ARestartDoesNotForgetTheOutputs) {
  WatcherEnv env;
  const fs::path in = env.dir / "in";
  fs::create_directories(in);
  start_folder_watch(env.app.get(), own_output_config(kOwnOutputCases[0], in));
  write(in / "a.jpg", jpeg(200, 150));
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
  expect_quiet(env, 2);
  // This process must have stopped its own watching before the child touches the same folder, or
  // both would react to the files.
  env.quiesce();
  ProcessOptions po;
  po.extra_env = {"QV_OWN_IN=" + in.string(), "QV_OWN_HOME=" + env.dir.path().string()};
  // Starts this same test program again, narrowed to the one test, so nothing held in memory
  // survives and the stored record has to do the work.
  auto child = run_process({self_exe(), "--gtest_filter=WatcherLiveChild.TouchesTheOutputsOfAnEarlierRun"}, po);
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE(child->success()) << child->out << child->err;
  // No output of an output appeared. On a failure the stored record is printed along with the
  // names.
  EXPECT_EQ(names_in(in), (std::vector<std::string>{"a.jpeg", "a.jpg"}))
      << read_file(env.dir / std::string(kOwnOutputsFileName)).value_or("no record");
}

TEST(WatcherLive, AFileThatArrivedWhilePausedIsCompressedOnResume) {
  WatcherEnv env;
  const fs::path in = env.dir / "in";
  fs::create_directories(in);
  start_folder_watch(env.app.get(), json{{"id", "p"}, {"folderPath", in.string()}});
  write(in / "before.jpg", jpeg(200, 150));
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
  expect_quiet(env, 2);
  ASSERT_EQ(dispatch_sync(env.app.get(), "toggle_folder_watch", {{"watcherId", "p"}, {"enabled", false}}).value(),
            true);
  EXPECT_TRUE(stored_entry("p").contains("pausedAt"));
  write(in / "paused.jpg", jpeg(210, 150));
  // The paused watcher adds no events for the new file; the count stays at the two of the first
  // one.
  expect_quiet(env, 2);
  ASSERT_EQ(dispatch_sync(env.app.get(), "toggle_folder_watch", {{"watcherId", "p"}, {"enabled", true}}).value(), true);
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 2; }, kLong));
  expect_quiet(env, 4);
  // The second done event is for the file that came in the pause. The one compressed before the
  // pause is not done again, as the four events in all show.
  EXPECT_EQ(env.events("done")[1]["file"], "paused.jpg");
  EXPECT_EQ(names_in(in), (std::vector<std::string>{"before.jpeg", "before.jpg", "paused.jpeg", "paused.jpg"}));
  // Switched on again while on: nothing is looked at again.
  toggle_folder_watch(env.app.get(), "p", true);
  expect_quiet(env, 4);
}

// ---------------------------------------------------------------- a watcher whose folder goes

std::string watch_state(const std::string& id) {
  // An entry without a status gives an empty string, so the function can be polled before a state
  // has been stored.
  const json e = stored_entry(id);
  return e.contains("watchStatus") ? e["watchStatus"].value("state", "") : std::string();
}

// The error events that tell of the watched folder, and the stats updates that carry its state.
std::vector<json> folder_errors(WatcherEnv& env, const fs::path& folder) {
  std::vector<json> out;
  // Events about a file carry that file's path. Those about the watcher itself carry the folder's,
  // and this comparison picks them out.
  for (const auto& e : env.events("error"))
    if (e.value("path", "") == folder.string()) out.push_back(e);
  return out;
}

TEST(WatcherLive, AWatcherThatLosesItsFolderSaysSoAndWatchesTheOneMadeAgain) {
  const struct {
    const char* name;
    // Gets the watched folder and the temporary one above it, as each case moves something
    // different. Renaming the parent is the hard one: inotify reports a move to a watch on the
    // folder moved, not to watches on the folders below it.
    void (*lose)(const fs::path& in, const fs::path& dir);
    const char* reason;
  } cases[] = {
      {"renamed away", [](const fs::path& in, const fs::path& dir) { fs::rename(in, dir / "away"); },
       "The watched folder was moved or renamed"},
      {"deleted", [](const fs::path& in, const fs::path&) { fs::remove_all(in); }, "The watched folder was deleted"},
      {"its parent renamed", [](const fs::path&, const fs::path& dir) { fs::rename(dir / "p", dir / "p2"); },
       "The watched folder is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatcherEnv env;
    const fs::path in = env.dir / "p" / "in";
    fs::create_directories(in);
    // Here before the watcher starts, so it must not be compressed. It would add to the event
    // count at the end.
    write(in / "there.jpg", jpeg(120, 90));
    start_folder_watch(env.app.get(), json{{"id", "gone"}, {"folderPath", in.string()}, {"includeSubfolders", true}});
    ::testing::internal::CaptureStderr();
    c.lose(in, env.dir.path());
    // The answer is kept and not asserted at once, because a failed assertion leaves the test and
    // stderr would stay captured.
    const bool told = wait_until([&] { return folder_errors(env, in).size() == 1; }, std::chrono::seconds(10));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(told) << "no event for the lost folder";
    const json e = folder_errors(env, in)[0];
    EXPECT_EQ(e["file"], "in");
    EXPECT_EQ(e["watcherId"], "gone");
    // The reason has to stand at the very beginning; the text may go on after it.
    EXPECT_EQ(e["error"].get<std::string>().find(c.reason), 0u) << e["error"];
    EXPECT_NE(err.find(std::string("[Watcher] ") + c.reason + ": watcher=gone path=" + in.string()), std::string::npos)
        << err;
    // The page is told, and the stored entry shows it.
    EXPECT_TRUE(wait_until([] { return watch_state("gone") == "folderMissing"; }));
    const json listed = list_folder_watchers();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["watchStatus"]["state"], "folderMissing");
    EXPECT_EQ(listed[0]["watchStatus"]["message"], e["error"]);
    EXPECT_TRUE(wait_until([&] {
      // Looks at the newest update, as older ones may still carry the earlier state.
      const auto updates = env.app->events_named("folder-watcher-stats-update");
      return !updates.empty() && updates.back().second["watchStatus"]["state"] == "folderMissing";
    }));

    // A folder made again at the path, and a file written in it at once.
    fs::create_directories(in / "sub");
    // Written at once and one level down, so it may come before the new folder is watched.
    write(in / "sub" / "back.jpg", jpeg(130, 90));
    ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong)) << "the new folder is not watched";
    EXPECT_EQ(env.events("done")[0]["file"], "back.jpg");
    EXPECT_TRUE(wait_until([] { return watch_state("gone") == "watching"; }));
    write(in / "later.jpg", jpeg(140, 90));
    ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 2; }, kLong));
    // One error event and two for each of two files make five. The file from the lost folder gave
    // none.
    expect_quiet(env, 5);  // the error, then compressing and done twice
    EXPECT_TRUE(wait_until([&] {
      return env.app->events_named("folder-watcher-stats-update").back().second["watchStatus"]["state"] == "watching";
    }));
  }
}

// A tmpfs mounted at `at` for a test, and gone again at its end.
struct TestMount {
  fs::path at;
  bool mounted = false;
  explicit TestMount(fs::path where) : at(std::move(where)) {
    // Mounting fails without the needed privilege. That is remembered and not treated as an error,
    // so the test can skip itself.
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m") == 0;
  }
  // Detaching works even while files in the mount are open. The result is ignored, as nothing may
  // be mounted any more. Declared after the environment, the mount goes first, before the
  // temporary folder that holds it.
  ~TestMount() { ::umount2(at.c_str(), MNT_DETACH); }
};
// A macro and not a function, because the skip has to return from the test itself. It reads errno,
// so it must come directly after the mount attempt.
#define QV_SKIP_WITHOUT_MOUNT(m) \
  if (!(m).mounted)              \
  GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(errno) << "): it needs CAP_SYS_ADMIN"

// Waits for the watcher's error numbered `i` of the folder and checks how it begins.
void expect_folder_error(WatcherEnv& env, const fs::path& folder, std::size_t i, const std::string& begins) {
  // Waits until there are more than i errors, so index i is valid below. A failure here returns
  // from this helper, and the calling test goes on.
  ASSERT_TRUE(wait_until([&] { return folder_errors(env, folder).size() > i; }, std::chrono::seconds(10)));
  const std::string text = folder_errors(env, folder)[i]["error"];
  EXPECT_EQ(text.find(begins), 0u) << text;
}

TEST(WatcherLive, AWatcherOnAFileSystemThatIsUnmountedSaysSoAndWatchesWhatIsMountedAgain) {
  WatcherEnv env;
  const fs::path in = env.dir / "mnt";
  fs::create_directories(in);
  TestMount mount(in);
  QV_SKIP_WITHOUT_MOUNT(mount);
  start_folder_watch(env.app.get(), json{{"id", "m"}, {"folderPath", in.string()}, {"outputMode", "subfolder"}});
  write(in / "a.jpg", jpeg(120, 90));
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
  expect_quiet(env, 2);
  // A plain unmount, which fails while the file system is busy. The quiet time before it makes
  // sure that no task still has a file open there.
  ASSERT_EQ(::umount2(in.c_str(), 0), 0) << std::strerror(errno);
  expect_folder_error(env, in, 0, "The watched folder's file system was unmounted");
  // Mounted again: the folder now at the path is watched.
  ASSERT_EQ(::mount("tmpfs", in.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
  write(in / "b.jpg", jpeg(130, 90));
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 2; }, kLong));
  EXPECT_EQ(env.events("done")[1]["file"], "b.jpg");
  // The first output went with the first tmpfs, so the folder on the new one holds the second
  // alone.
  EXPECT_EQ(names_in(in / "compressed"), std::vector<std::string>{"b.jpeg"});
  EXPECT_TRUE(wait_until([] { return watch_state("m") == "watching"; }));
}

// A file system detached while a file in it is open lives on unseen, and its watch hears of no unmount
// until that file closes: the once-a-second look finds the folder beneath instead, and says why.
TEST(WatcherLive, AFileSystemDetachedWhileAFileInItIsOpenIsSaidUnmountedOnce) {
  WatcherEnv env;
  const fs::path in = env.dir / "mnt";
  fs::create_directories(in);
  TestMount mount(in);
  QV_SKIP_WITHOUT_MOUNT(mount);
  // This open file keeps the detached file system alive, which holds back the unmount event.
  const int held = ::open((in / "held").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0) << std::strerror(errno);
  start_folder_watch(env.app.get(), json{{"id", "m"}, {"folderPath", in.string()}, {"outputMode", "subfolder"}});
  ASSERT_EQ(::umount2(in.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  expect_folder_error(env, in, 0, "The watched folder's file system was unmounted");
  // The path still leads to a folder, the one the mount had covered, so the state returns to
  // watching and not to a missing folder.
  EXPECT_TRUE(wait_until([] { return watch_state("m") == "watching"; }));
  ::close(held);  // the file system ends now
  write(in / "b.jpg", jpeg(130, 90));
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
  EXPECT_EQ(env.events("done")[0]["file"], "b.jpg");
  // Closing the held file ends the old file system and its watch. That late end must not be told
  // as a second loss.
  EXPECT_EQ(folder_errors(env, in).size(), 1u);
}

// Holds the watcher's event thread in its first error event until let go, as a busy machine may.
struct HoldingApp : testing::FakeApp {
  std::mutex m;
  std::condition_variable cv;
  // One flag is the test's wish to hold, the other tells that the thread has arrived. Together
  // they stop the first error event and let later ones through.
  bool hold = true, held = false;
  void emit(const std::string& event, const json& payload) override {
    if (event == "folder-watcher-event" && payload.value("type", "") == "error") {
      std::unique_lock<std::mutex> l(m);
      if (hold && !held) {
        held = true;
        cv.notify_all();
        // The wait gives up the lock, so the test can look at the flags and clear the first one.
        // The limit of 60 seconds keeps a test that ended early from blocking the thread for good.
        cv.wait_for(l, std::chrono::seconds(60), [&] { return !hold; });
      }
    }
    // Passed on after the hold, so the held event is not yet among the app's records. The test
    // therefore waits for the flag, not for the event.
    FakeApp::emit(event, payload);
  }
};

// Shared with the watcher's own threads, which use up the budget while the test sets it, hence
// atomic.
std::atomic<int> g_watches_left{0};
int limited_add_watch(int fd, const char* path, std::uint32_t mask);

// The unmount reaches the watcher's queue while its thread is busy, and the look that is due by then
// runs first: the folder beneath is watched anew, and the old watch's end, read afterwards, ends nothing.
TEST(WatcherLive, AnUnmountReadAfterTheFolderBeneathIsWatchedEndsNothing) {
  WatcherEnv env;
  auto app = std::make_unique<HoldingApp>();
  // A reference taken before the pointer is handed over, as the environment knows the app by its
  // base type and the flags would be out of reach.
  HoldingApp& holding = *app;
  env.app = std::move(app);
  const fs::path in = env.dir / "mnt";
  fs::create_directories(in);
  TestMount mount(in);
  QV_SKIP_WITHOUT_MOUNT(mount);
  g_watches_left = 1;  // the folder itself: a folder made in it cannot be watched, which is told
  set_inotify_add_watch_for_tests(&limited_add_watch);
  start_folder_watch(env.app.get(), json{{"id", "m"}, {"folderPath", in.string()}, {"includeSubfolders", true}});
  // With the budget spent on the folder itself, this one cannot be watched. That raises the error
  // event in which the handling thread is then held.
  fs::create_directories(in / "sub");
  {
    std::unique_lock<std::mutex> l(holding.m);
    ASSERT_TRUE(holding.cv.wait_for(l, std::chrono::seconds(10), [&] { return holding.held; }));
  }
  // Raised before the unmount, so that the folder beneath can be watched when the look finds it.
  g_watches_left = 100;
  ASSERT_EQ(::umount2(in.c_str(), 0), 0) << std::strerror(errno);
  // The next mount anywhere is given the device number just freed, as a busy machine's would be.
  fs::create_directories(env.dir / "other");
  // Takes up the freed device number, so a check that compares device numbers alone would mistake
  // one file system for the other.
  TestMount other(env.dir / "other");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the next look is due
  {
    std::lock_guard<std::mutex> l(holding.m);
    holding.hold = false;
  }
  holding.cv.notify_all();
  // The held error comes out first, the unmount second, and both are checked by position.
  expect_folder_error(env, in, 0, "Only part of the folder is watched");
  expect_folder_error(env, in, 1, "The watched folder's file system was unmounted");
  EXPECT_TRUE(wait_until([] { return watch_state("m") == "watching"; }));
  write(in / "b.jpg", jpeg(130, 90));
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
  // Exactly two. A third error would mean that the old watch's end was taken for the end of the
  // new one.
  EXPECT_EQ(folder_errors(env, in).size(), 2u) << "the old watch's end ended the new one";
  set_inotify_add_watch_for_tests(nullptr);
}

// The system's watches run out after a few: the seam of the watch layer stands in for the limit.
int limited_add_watch(int fd, const char* path, std::uint32_t mask) {
  // fetch_sub gives the value before the subtraction: a budget of 1 lets one call through, and the
  // next sees 0 and fails. The error set is the one inotify itself gives when the limit on watches
  // is reached.
  if (g_watches_left.fetch_sub(1) <= 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::inotify_add_watch(fd, path, mask);
}

TEST(WatcherLive, AWatcherThatCannotWatchAllItsFoldersSaysSoNamingTheLimit) {
  WatcherEnv env;
  const fs::path in = env.dir / "in";
  // Ten folders and the watched one make 11. A budget of 4 leaves the 7 that the message must
  // name.
  for (int i = 0; i < 10; ++i) fs::create_directories(in / testing::numbered("d", i));
  g_watches_left = 4;  // the folder itself and three below it
  set_inotify_add_watch_for_tests(&limited_add_watch);
  ::testing::internal::CaptureStderr();
  start_folder_watch(env.app.get(), json{{"id", "lim"}, {"folderPath", in.string()}, {"includeSubfolders", true}});
  const bool told = wait_until([&] { return folder_errors(env, in).size() == 1; }, std::chrono::seconds(10));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(told);
  const std::string text = folder_errors(env, in)[0]["error"];
  EXPECT_EQ(text.find("Only part of the folder is watched: 7 of its 11 folders cannot be watched, the system's limit "
                      "of inotify watches is reached (fs.inotify.max_user_watches = "),
            0u)
      << text;
  EXPECT_NE(err.find("[Watcher] " + text + ": watcher=lim"), std::string::npos) << err;
  EXPECT_TRUE(wait_until([] { return watch_state("lim") == "partlyWatched"; }));
  EXPECT_EQ(stored_entry("lim")["watchStatus"]["message"], text);
  // A folder made later that cannot be watched is told too, once the state is clean again.
  set_inotify_add_watch_for_tests(nullptr);
  // Stopped and at rest before the budget changes, so that no old thread uses up the new one and
  // the next start begins with a clean state.
  stop_watcher("lim");
  env.quiesce();
  set_inotify_add_watch_for_tests(&limited_add_watch);
  g_watches_left = 100;
  toggle_folder_watch(env.app.get(), "lim", true);
  EXPECT_TRUE(wait_until([] { return watch_state("lim") == "watching"; }));
  // Emptied once the state is "watching", so the failure can come from nothing but the folder made
  // next.
  g_watches_left = 0;
  fs::create_directories(in / "new");
  EXPECT_TRUE(wait_until([&] { return folder_errors(env, in).size() == 2; }, std::chrono::seconds(10)));
  EXPECT_TRUE(wait_until([] { return watch_state("lim") == "partlyWatched"; }));
  set_inotify_add_watch_for_tests(nullptr);
}

// ---------------------------------------------------------------- the record of the outputs

TEST(WatcherLive, TheRecordOfTheOutputsIsNeverWrittenThroughALinkItDidNotMake) {
  const struct {
    const char* name;
    // Puts a link to a foreign file where the record belongs, before the watcher starts. Writing
    // to the record in place would then change that file.
    void (*link)(const fs::path& target, const fs::path& record);
  } cases[] = {
      {"a symbolic link", [](const fs::path& t, const fs::path& r) { fs::create_symlink(t, r); }},
      {"a hard link (a backup's snapshot)", [](const fs::path& t, const fs::path& r) { fs::create_hard_link(t, r); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatcherEnv env;
    const fs::path in = env.dir / "in", other = env.dir / "elsewhere.txt";
    const fs::path record = env.dir / std::string(kOwnOutputsFileName);
    fs::create_directories(in);
    // A line in the record's own form, so nothing in it is dropped on reading.
    const std::string kept = "{\"dev\":1,\"ino\":2,\"size\":3}\n";
    write(other, kept);
    c.link(other, record);
    start_folder_watch(env.app.get(), json{{"id", "rec"}, {"folderPath", in.string()}, {"outputMode", "same"}});
    write(in / "a.jpg", jpeg(200, 150));
    ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
    expect_quiet(env, 2);
    // The foreign file must keep its bytes. The record has to be put there as a new file, not
    // opened and written.
    EXPECT_EQ(testing::slurp(other), kept) << "the file the link leads to was written";
    EXPECT_FALSE(fs::is_symlink(record));
    // A link count of 1 shows that the record no longer shares its inode with the foreign file,
    // and the mode that just its owner may read it.
    EXPECT_EQ(fs::hard_link_count(record), 1u);
    EXPECT_EQ(testing::mode_of(record), 0600u);
    EXPECT_NE(testing::slurp(record).find((in / "a.jpeg").string()), std::string::npos) << testing::slurp(record);
    // The output is known as the watcher's own.
    forget_recent_output(watch_key(in / "a.jpeg"));
    // With the time window cleared, the record alone can tell that this file is an output.
    touch_and_replace(in / "a.jpeg");
    expect_quiet(env, 2);
  }
}

TEST(WatcherLive, ARecordThatCannotBeReadOrWrittenIsSaidOnTheWatchersStatus) {
  WatcherEnv env;
  const fs::path in = env.dir / "in", record = env.dir / std::string(kOwnOutputsFileName);
  fs::create_directories(in);
  // A folder where the record belongs: it can be neither read nor replaced.
  write(record / "x", "x");
  start_folder_watch(env.app.get(), json{{"id", "rec"}, {"folderPath", in.string()}, {"outputMode", "same"}});
  write(in / "a.jpg", jpeg(200, 150));
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
  // The compression succeeds all the same. The trouble with the record shows in the watcher's
  // status and in an error event, not as a failure of the file.
  ASSERT_TRUE(wait_until([] { return watch_state("rec") == "outputsNotRecorded"; }, std::chrono::seconds(20)));
  const std::string message = stored_entry("rec")["watchStatus"]["message"];
  EXPECT_EQ(message.find("The record of the watchers' outputs cannot be "), 0u) << message;
  bool told = false;
  for (const auto& e : env.events("error")) told = told || e.value("error", "") == message;
  EXPECT_TRUE(told) << "no error event carries the status";
  // Once the record can be written again, what was remembered meanwhile is in it, and all is well.
  fs::remove_all(record);
  // No further file arrives here, so the write must be tried again without one. The output from
  // the time of the failure has to be in the record then.
  ASSERT_TRUE(wait_until([] { return watch_state("rec") == "watching"; }, std::chrono::seconds(20)));
  EXPECT_NE(testing::slurp(record).find((in / "a.jpeg").string()), std::string::npos);
}

// ---------------------------------------------------------------- a watched folder moved away and back

// Holds the watch's reader thread in the watch of a folder named "hold" until let go: the
// system's events queue up meanwhile, as they do behind a busy reader.
struct ReaderHold {
  std::mutex m;
  std::condition_variable cv;
  bool holding = true, held = false;
};
// A global, because the seam takes a plain function pointer, which cannot carry a reference to the
// test's own object.
ReaderHold* g_reader_hold = nullptr;
int holding_add_watch(int fd, const char* path, std::uint32_t mask) {
  // Folders of any other name are watched without delay. The thread stops before the watch is set,
  // so the system's later events pile up unread.
  if (g_reader_hold && fs::path(path).filename() == "hold") {
    std::unique_lock<std::mutex> l(g_reader_hold->m);
    g_reader_hold->held = true;
    g_reader_hold->cv.notify_all();
    g_reader_hold->cv.wait_for(l, std::chrono::seconds(60), [] { return !g_reader_hold->holding; });
  }
  return ::inotify_add_watch(fd, path, mask);
}

TEST(WatcherLive, AFolderMovedAwayAndBackWhileItsEventsAreQueuedLosesNoFile) {
  WatcherEnv env;
  const fs::path in = env.dir / "in", away = env.dir / "away", out = env.dir / "out", stage = env.dir / "stage";
  fs::create_directories(in);
  ReaderHold hold;
  g_reader_hold = &hold;
  set_inotify_add_watch_for_tests(&holding_add_watch);
  // The first files are being compressed when the folder goes: the engine reads them only then.
  std::mutex m;
  std::condition_variable cv;
  int compressing_early = 0;
  bool moved = false;
  // The real function is taken from the defaults, so the replacement can call it without calling
  // itself.
  auto real = default_watch_wiring().compress_image;
  watch_wiring().compress_image = [&, real](AppHandle* app, const FileEntry& file, const std::string& folder,
                                            const BatchOptions& settings, WatchEngineCall& call) {
    // Files whose names begin with "early" wait here until the folder has gone, so the real engine
    // is given a path that no longer leads to them. They must still be compressed in the end.
    if (fs::path(file.path).filename().string().starts_with("early")) {
      std::unique_lock<std::mutex> l(m);
      ++compressing_early;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(60), [&] { return moved; });
    }
    return real(app, file, folder, settings, call);
  };
  start_folder_watch(env.app.get(), json{{"id", "mv"},
                                         {"folderPath", in.string()},
                                         {"includeSubfolders", true},
                                         {"outputMode", "custom"},
                                         {"customOutputPath", out.string()}});
  std::set<std::string> expected;
  // Writes a file and notes the output it must lead to, so the expected set grows with the
  // arrivals. The folder is a parameter because some files come while it bears its other name.
  auto arrive = [&](const fs::path& folder, const std::string& name, int i) {
    write(folder / name, jpeg(64 + i % 9, 48));
    expected.insert(fs::path(name).replace_extension(".jpeg").string());
  };
  for (int i = 0; i < 2; ++i) arrive(in, testing::numbered("early", i, ".jpg"), i);
  // Its name is what the holding function looks for; the reader stops when it comes to watch it.
  fs::create_directories(in / "hold");
  {
    std::unique_lock<std::mutex> l(hold.m);
    ASSERT_TRUE(hold.cv.wait_for(l, std::chrono::seconds(10), [&] { return hold.held; }));
  }
  // Behind the busy reader: files linked in, each its own.
  for (int i = 0; i < 150; ++i) {
    // Written outside and linked in, so the watched folder sees a new entry but no writing and no
    // close.
    const std::string name = testing::numbered("linked", i, ".jpg");
    write(stage / name, jpeg(72 + i % 11, 48));
    fs::create_hard_link(stage / name, in / name);
    expected.insert(fs::path(name).replace_extension(".jpeg").string());
  }
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, kLong, [&] { return compressing_early == 2; }));
  }
  // The watcher finds its folder in place once more (it looks every second), then it goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // The folder goes with two files in the engine and 150 not yet read from the queue.
  fs::rename(in, away);
  {
    std::lock_guard<std::mutex> l(m);
    moved = true;
  }
  cv.notify_all();
  // Written under the other name, where the watched path does not lead to them.
  for (int i = 0; i < 10; ++i) arrive(away, testing::numbered("away", i, ".jpg"), i);
  {
    std::lock_guard<std::mutex> l(hold.m);
    hold.holding = false;
  }
  hold.cv.notify_all();
  // Long enough for the released reader to work through its queue and for the once-a-second look
  // to find the folder gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (int i = 10; i < 15; ++i) arrive(away, testing::numbered("away", i, ".jpg"), i);
  // Back at the old path with 15 files that came while it was away. These are to be found by
  // looking through the folder.
  fs::rename(away, in);
  for (int i = 0; i < 10; ++i) arrive(in, testing::numbered("after", i, ".jpg"), i);
  // 2 early, 150 linked, 15 away and 10 after make 177 files. More than that also ends the wait,
  // and the checks below then tell of it.
  const bool all = wait_until([&] { return env.events("done").size() >= expected.size(); }, std::chrono::seconds(300));
  // Given the present number of events, so this checks that nothing more comes. How many error
  // events the folder caused is left open.
  expect_quiet(env, env.app->events_named("folder-watcher-event").size());
  // Undone just when all is quiet. The hold lives in this test, so the reader must not come upon
  // the pointer after it.
  set_inotify_add_watch_for_tests(nullptr);
  g_reader_hold = nullptr;
  const std::vector<std::string> outputs = names_in(out);
  EXPECT_TRUE(all) << env.events("done").size() << " of " << expected.size() << " done";
  EXPECT_EQ(std::set<std::string>(outputs.begin(), outputs.end()), expected);
  // The set above hides a second output under another name only if it was expected; comparing the
  // sizes shows that each file has one.
  EXPECT_EQ(outputs.size(), expected.size()) << "a file was compressed twice";
  EXPECT_EQ(env.events("done").size(), expected.size());
  for (const auto& e : env.events("error")) EXPECT_EQ(e.value("path", ""), in.string()) << e.dump();
}

// ---------------------------------------------------------------- files that arrive in several writes

// A photo-like picture (noise on gradients), so a wrong or missing part of it shows.
DecodedImage noisy_image(int w, int h, unsigned seed) {
  const auto px = testing::noisy_pixels(w, h, 3, seed, 30);
  DecodedImage img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.color = ColorType::RGB8;
  img.data.assign(px.begin(), px.end());
  return img;
}

// One file of each kind a watcher compresses, made once.
struct Sources {
  // The video stays empty where FFmpeg is missing or cannot make the clip, and the other kinds are
  // then still used.
  std::string jpeg, png, pdf, video;
  double video_seconds = 3.0;
};

const Sources& sources() {
  // A local static is built once, on first use, and lives to the end of the program, so pointers
  // to its strings may be kept.
  static const Sources s = [] {
    Sources out;
    out.jpeg = testing::jpeg_bytes(testing::noisy_pixels(800, 600, 3, 7, 30), 800, 600, 3, 95);
    auto png = encode_image_bytes(noisy_image(400, 300, 8), ImageFormat::PNG, 100);
    if (png.ok()) out.png = *png;
    testing::TempDir t;
    testing::write_pdf(
        t / "doc.pdf",
        {testing::PdfImage{testing::jpeg_bytes(testing::noisy_pixels(600, 400, 3, 9, 30), 600, 400, 3, 95), 600, 400}});
    // Read into memory because the temporary folder is removed when the building function returns.
    out.pdf = read_file(t / "doc.pdf").value_or("");
    if (auto ffmpeg = find_ffmpeg()) {
      // The clip's length of 3 seconds has to match video_seconds, against which the output is
      // measured.
      auto made = testing::make_lavfi_clip(*ffmpeg, t / "clip.mp4", {"-c:v", "libx264", "-preset", "ultrafast"}, "3",
                                           "320x240");
      if (made.ok() && made->exit_code == 0) out.video = read_file(t / "clip.mp4").value_or("");
    }
    return out;
  }();
  return s;
}

// Appends `bytes` to `path` in `pieces` writes `gap` apart, opening and closing the file for each.
void write_in_pieces(const fs::path& path, std::string_view bytes, int pieces, std::chrono::milliseconds gap) {
  // Rounded up, so there are never more pieces than asked for: 10 bytes in 4 pieces go as 3, 3, 3
  // and 1.
  const std::size_t chunk = (bytes.size() + pieces - 1) / static_cast<std::size_t>(pieces);
  for (std::size_t off = 0; off < bytes.size(); off += chunk) {
    // Opened and closed for each piece, so each one looks from outside like a finished file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, bytes.substr(off, chunk)).ok());
    ::close(fd);
    // No pause after the last piece; the writer is done as soon as all bytes are there.
    if (off + chunk < bytes.size()) std::this_thread::sleep_for(gap);
  }
}

// The files of `dir` other than `source`.
std::vector<std::string> outputs_beside(const fs::path& dir, const std::string& source) {
  std::vector<std::string> out;
  for (const auto& n : names_in(dir))
    if (n != source) out.push_back(n);
  return out;
}

// The mean difference per sample over the bottom rows, where a cut picture would be grey or black.
double bottom_difference(const DecodedImage& a, const DecodedImage& b) {
  // Pictures of different size or colour form cannot be compared, and get a value far above any
  // limit used.
  if (a.width != b.width || a.height != b.height || a.color != ColorType::RGB8 || b.color != ColorType::RGB8)
    return 1e9;
  // The last eighth of the rows: for 800x600 that is from row 525 on, a start at sample 1,260,000
  // of 1,440,000. The pictures need at least 8 rows, or nothing would be left to average.
  const std::size_t from = std::size_t{a.width} * 3 * (a.height - a.height / 8);
  double sum = 0;
  for (std::size_t i = from; i < a.data.size(); ++i) sum += std::abs(int(a.data[i]) - int(b.data[i]));
  return sum / double(a.data.size() - from);
}

std::size_t records_naming(const std::vector<json>& records, const std::string& name) {
  std::size_t n = 0;
  // The name is searched with its quotes, so a longer name that contains it does not match. A
  // record that names the file several times counts once.
  for (const auto& r : records)
    if (r.dump().find("\"" + name + "\"") != std::string::npos) ++n;
  return n;
}

// Tests the output by its kind: a PDF by qpdf's check, a video by its length, a picture by its
// lower edge. An output made from a part of the source would be smaller too, so size alone tells
// nothing.
void expect_whole_output(const std::string& kind, const fs::path& output) {
  SCOPED_TRACE(output.string());
  if (kind == "pdf") {
    EXPECT_EQ(testing::qpdf_check(output), 0);
  } else if (kind == "video") {
    auto m = get_video_metadata(output.string());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_NEAR(m->duration, sources().video_seconds, 0.3);
    EXPECT_FALSE(m->truncated);
  } else {
    auto decoded = decode_image_file(output);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    auto source = decode_image(kind == "jpeg" ? sources().jpeg : sources().png);
    ASSERT_TRUE(source.ok());
    // Some difference is expected from lossy compression. Missing rows would differ by far more.
    EXPECT_LT(bottom_difference(*decoded, *source), 12.0);
  }
}

struct PieceCase {
  std::string kind, name;
  // Points into the sources that live to the end of the program, so copies of a case stay valid.
  const std::string* bytes;
};

std::vector<PieceCase> piece_cases() {
  const Sources& s = sources();
  std::vector<PieceCase> cases = {
      {"jpeg", "photo.jpg", &s.jpeg}, {"png", "scan.png", &s.png}, {"pdf", "doc.pdf", &s.pdf}};
  if (!s.video.empty()) cases.push_back({"video", "clip.mp4", &s.video});
  return cases;
}

// Each kind in a watcher of its own, all written at once: appended every `gap` for 10 s, closed after each piece.
void pieces_make_one_arrival(std::chrono::milliseconds gap) {
  WatcherEnv env;
  const auto cases = piece_cases();
  // Recorded as a failure without stopping, so the other three kinds are tested all the same.
  if (cases.size() < 4) ADD_FAILURE() << "no video: FFmpeg could not make the clip";
  // A gap of 500 ms makes 20 pieces and one of a second makes 10, so both run for about ten
  // seconds.
  const int pieces = static_cast<int>(10000 / gap.count());
  std::vector<std::thread> writers;
  for (const auto& c : cases) {
    ASSERT_FALSE(c.bytes->empty()) << c.kind;
    const fs::path in = env.dir / c.kind;
    fs::create_directories(in);
    start_folder_watch(env.app.get(), json{{"id", c.kind}, {"folderPath", in.string()}});
    // The folder is captured by value as it ends with this turn of the loop. The case is captured
    // by reference and lives in the list until the writers are joined.
    writers.emplace_back([&, in] { write_in_pieces(in / c.name, *c.bytes, pieces, gap); });
  }
  for (auto& w : writers) w.join();
  auto done_for = [&](const std::string& name) {
    std::size_t n = 0;
    // Adds the comparison's result, 1 or 0.
    for (const auto& e : env.events("done")) n += e["file"] == name;
    return n;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& c : cases)
          if (done_for(c.name) == 0) return false;
        return true;
      },
      kLong));
  // Two events for each kind. A piece taken for a finished file would have added a further pair.
  expect_quiet(env, 2 * cases.size());
  EXPECT_TRUE(env.events("error").empty()) << env.events("error")[0].dump();
  // The history is written by a task of its own, so it is flushed before the records are counted.
  ASSERT_TRUE(flush_watch_history(kLong));
  const auto records = history();
  EXPECT_EQ(records.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(done_for(c.name), 1u);
    EXPECT_EQ(env.events("done").size(), cases.size());
    EXPECT_EQ(get_watcher_stats(c.kind)["processed"], 1);
    EXPECT_EQ(records_naming(records, c.name), 1u);
    std::size_t notes = 0;
    // The notification must begin with the file's quoted name; exactly one may do so.
    for (const auto& [title, body] : env.app->notifications) notes += body.find("\"" + c.name + "\"") == 0;
    EXPECT_EQ(notes, 1u);
    const fs::path in = env.dir / c.kind;
    EXPECT_EQ(fs::file_size(in / c.name), c.bytes->size());
    const auto outs = outputs_beside(in, c.name);
    ASSERT_EQ(outs.size(), 1u);
    expect_whole_output(c.kind, in / outs[0]);
  }
}

TEST(WatcherLive, AFileAppendedEveryHalfSecondIsOneArrival) { pieces_make_one_arrival(std::chrono::milliseconds(500)); }

TEST(WatcherLive, AFileAppendedEverySecondIsOneArrival) { pieces_make_one_arrival(std::chrono::milliseconds(1000)); }

TEST(WatcherLive, TheLastWriteLandingDuringCompressionIsCompressed) {
  WatcherEnv env;
  const fs::path in = env.dir / "in";
  fs::create_directories(in);
  const std::string& bytes = sources().jpeg;
  // The first two thirds come at once, the rest in the middle of the compression.
  const std::size_t first = bytes.size() * 2 / 3;
  std::atomic<int> calls{0};
  auto real = default_watch_wiring().compress_image;
  watch_wiring().compress_image = [&, real](AppHandle* app, const FileEntry& file, const std::string& folder,
                                            const BatchOptions& settings, WatchEngineCall& call) {
    // The engine has already read the short state when the rest is appended, so its answer is out
    // of date by the time it is returned.
    auto answer = real(app, file, folder, settings, call);
    // The writer's last piece comes while the state before it is being compressed.
    if (++calls == 1) { std::ofstream(in / "grow.jpg", std::ios::binary | std::ios::app) << bytes.substr(first); }
    return answer;
  };
  start_folder_watch(env.app.get(), json{{"id", "g"}, {"folderPath", in.string()}});
  write(in / "grow.jpg", bytes.substr(0, first));
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 1; }, kLong));
  expect_quiet(env, 2);  // compressing once, done once
  // The engine ran twice, but the page saw one compressing and one done. The stale answer was
  // dropped and the file compressed again within the same task.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(env.events("done")[0]["originalSize"], bytes.size());
  // One output. The one made from the short state is not left beside it.
  EXPECT_EQ(names_in(in), (std::vector<std::string>{"grow.jpeg", "grow.jpg"}));
  expect_whole_output("jpeg", in / "grow.jpeg");
  ASSERT_TRUE(flush_watch_history(kLong));
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(get_watcher_stats("g")["processed"], 1);
  EXPECT_EQ(env.app->notifications.size(), 1u);
}

// Rewrites the file the first time a success is notified: after the task's last look at it,
// while its path is still claimed.
struct RewritingApp : testing::FakeApp {
  std::function<void()> on_first_notify;
  Status notify(const std::string& title, const std::string& body) override {
    auto shown = FakeApp::notify(title, body);
    // Taken out before it is called, so it runs once, although the second version brings a
    // notification of its own.
    if (auto f = std::exchange(on_first_notify, nullptr)) f();
    return shown;
  }
};

TEST(WatcherLive, AVersionWrittenWhileTheOutcomeIsRecordedIsANewArrival) {
  WatcherEnv env;
  auto owned = std::make_unique<RewritingApp>();
  // Kept as a plain pointer because the environment takes over the ownership and knows the app by
  // its base type.
  RewritingApp* app = owned.get();
  env.app = std::move(owned);
  const fs::path in = env.dir / "in";
  fs::create_directories(in);
  const std::string second = jpeg(500, 300);
  app->on_first_notify = [&] { write(in / "v.jpg", second); };
  start_folder_watch(app, json{{"id", "v"}, {"folderPath", in.string()}});
  write(in / "v.jpg", jpeg(320, 240));
  // Unlike the test before, the first outcome was already being told, so it stands and the new
  // version is a second arrival with its own events.
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == 2; }, kLong));
  expect_quiet(env, 4);
  EXPECT_EQ(env.events("done")[1]["originalSize"], second.size());
  // The new version has an output of its own beside the first one's.
  std::vector<std::uint32_t> widths;
  for (const auto& n : outputs_beside(in, "v.jpg")) {
    auto header = read_image_header_file(in / n);
    ASSERT_TRUE(header.ok()) << header.error();
    widths.push_back(header->width);
  }
  std::sort(widths.begin(), widths.end());
  // The widths tell which version each output came from. Sorted, as the names need not follow the
  // order of writing.
  EXPECT_EQ(widths, (std::vector<std::uint32_t>{320, 500}));
  EXPECT_EQ(get_watcher_stats("v")["processed"], 2);
}

TEST(WatcherLive, AFileCutShortThatNeverCompletesFailsOnceAfterTheQuietTime) {
  WatcherEnv env;
  constexpr auto kQuiet = std::chrono::seconds(2);
  // Shortened for the test. It is the time a cut file must stay unchanged before it is given up.
  watch_wiring().settle.incomplete_quiet = kQuiet;
  const fs::path in = env.dir / "in";
  fs::create_directories(in);
  start_folder_watch(env.app.get(), json{{"id", "cut"}, {"folderPath", in.string()}});
  const auto cases = piece_cases();
  std::vector<std::string> names;
  // Taken before the first write, so the time measured cannot come out shorter than the real wait.
  const auto written = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    // Three fifths of each file: the beginning is in order and the end is missing.
    write(in / c.name, c.bytes->substr(0, c.bytes->size() * 3 / 5));
    names.push_back(c.name);
  }
  std::sort(names.begin(), names.end());
  ASSERT_TRUE(wait_until([&] { return env.events("error").size() == cases.size(); }, kLong));
  EXPECT_GE(std::chrono::steady_clock::now() - written, kQuiet);
  // Compressing and error for each file. A task that told of each attempt would give more.
  expect_quiet(env, 2 * cases.size());
  for (const auto& e : env.events("error")) EXPECT_EQ(e["error"], kIncompleteSourceText) << e.dump();
  EXPECT_TRUE(env.events("done").empty());
  EXPECT_TRUE(env.app->notifications.empty());
  EXPECT_EQ(names_in(in), names);  // no output
  const auto entry = stored_entry("cut");
  EXPECT_EQ(entry["failedCount"], cases.size());
  EXPECT_EQ(entry["lastError"], kIncompleteSourceText);
  EXPECT_EQ(entry.value("processedCount", 0), 0);
  ASSERT_TRUE(flush_watch_history(kLong));
  // Failures are in the history too, as records without a success.
  for (const auto& r : history()) EXPECT_EQ(r["successCount"], 0) << r.dump();
}

TEST(WatcherLive, ThreeHundredFilesAtOnceWithBoundedConcurrency) {
  WatcherEnv env;
  const fs::path in = env.dir / "in", staging = env.dir / "staging";
  fs::create_directories(in);
  std::atomic<int> running{0}, most{0}, calls{0};
  auto real = default_watch_wiring().compress_image;
  watch_wiring().compress_image = [&, real](AppHandle* app, const FileEntry& file, const std::string& folder,
                                            const BatchOptions& settings, WatchEngineCall& call) {
    int now = ++running;
    // Raises the maximum without a lock. When another thread changed it first, the exchange fails
    // and loads the new value, and the loop ends once that is no smaller than this thread's count.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {}
    ++calls;
    auto answer = real(app, file, folder, settings, call);
    --running;
    return answer;
  };
  constexpr int kFiles = 300;
  // Made beforehand, so copying them in is quick and the arrivals crowd together.
  for (int i = 0; i < kFiles; ++i) write(staging / testing::numbered("f", i, ".jpg"), jpeg(96 + i % 7, 72));
  start_folder_watch(env.app.get(), json{{"id", "many"}, {"folderPath", in.string()}});
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = testing::numbered("f", i, ".jpg");
    fs::copy_file(staging / n, in / n);
  }
  ASSERT_TRUE(wait_until([&] { return env.events("done").size() == kFiles; }, std::chrono::seconds(600)))
      << env.events("done").size() << " done, " << env.events("error").size() << " failed";
  expect_quiet(env, 2 * kFiles);
  // As many engine calls as files: none was compressed twice, and none was lost in the crowd.
  EXPECT_EQ(calls, kFiles);
  EXPECT_GE(most, 1);
  // The number running at once, counted inside the engine call, may not pass the watcher's slots.
  EXPECT_LE(most, static_cast<int>(watch_engine_slots()));
  // A source and an output for each of the 300 files.
  EXPECT_EQ(names_in(in).size(), 2u * kFiles);
  EXPECT_EQ(get_watcher_stats("many")["processed"], kFiles);
  EXPECT_TRUE(wait_until([] { return history().size() == kFiles; }, kLong));
}

}  // namespace
}  // namespace qv
