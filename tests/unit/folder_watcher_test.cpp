// The watcher file, the watcher commands, the new-file filter and its guards, the
// wait for a stable size, and what a watched file's outcome records.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "bridge/bridge.h"
#include "commands/compression/compress_images.h"
#include "commands/folder_watcher/new_file_filter.h"
#include "commands/folder_watcher/process_watched_file.h"
#include "commands/folder_watcher/watch_output.h"
#include "commands/folder_watcher/watcher_commands.h"
#include "commands/folder_watcher/watcher_config.h"
#include "commands/folder_watcher/watcher_file.h"
#include "commands/folder_watcher/watcher_lifecycle.h"
#include "core/fs.h"
#include "engine/formats.h"
#include "engine/pipeline/compress_file.h"
#include "unit/codecs_test_util.h"
#include "unit/support/files.h"
#include "unit/support/watcher_env.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::wait_until;
using testing::WatcherEnv;
using testing::write;

using qv::testing::slurp;

// Puts raw text in the watcher file without going through save_watchers, so a test can store
// malformed content or entries that the commands would not produce. The tests that call it create
// a WatcherEnv first.
void write_watchers(const std::string& text) { write(watchers_file_path(), text); }

// Reads the entries back from disk while holding the file lock. The lock object lives until the
// function returns, so it covers the whole load. Callers therefore see what was really saved, not
// what a command answered.
std::vector<json> stored() {
  WatchersFileLock lock;
  return load_watchers();
}

// ---------------------------------------------------------------- the watcher file

TEST(WatcherFile, WrittenFormKeepsEveryKeySorted) {
  WatcherEnv env;
  std::vector<json> list;
  // The keys are given out of order and the é as an escape, so the text compared below shows both
  // the sorting and the change to plain UTF-8 bytes. The empty object and array are there because
  // they stay on one line in the indented form.
  list.push_back(json::parse(R"({"zeta":1,"id":"w1","presetName":"Caf\u00e9","stats":{},"tags":[],"addedAt":17.5})"));
  // An entry need not be an object: a bare number goes through the save and comes back unchanged.
  list.push_back(5);
  list.push_back(json::parse(R"({"b":{"y":true,"x":null},"a":"q\"\\\n"})"));
  {
    // The lock is confined to this block because stored() takes it again further down.
    WatchersFileLock lock;
    save_watchers(list);
  }
  EXPECT_EQ(slurp(watchers_file_path()),
            "[\n"
            "  {\n"
            "    \"addedAt\": 17.5,\n"
            "    \"id\": \"w1\",\n"
            "    \"presetName\": \"Caf\xc3\xa9\",\n"
            "    \"stats\": {},\n"
            "    \"tags\": [],\n"
            "    \"zeta\": 1\n"
            "  },\n"
            "  5,\n"
            "  {\n"
            "    \"a\": \"q\\\"\\\\\\n\",\n"
            "    \"b\": {\n"
            "      \"x\": null,\n"
            "      \"y\": true\n"
            "    }\n"
            "  }\n"
            "]");
  // The text form loses nothing: loading it gives back an equal list, in the same order and with
  // the non-object entry included.
  EXPECT_EQ(stored(), list);
  // Whole numbers keep their integer form; other numbers carry a point.
  EXPECT_EQ(watchers_file_text({json{{"n", 3}, {"f", 42.0}}}), "[\n  {\n    \"f\": 42.0,\n    \"n\": 3\n  }\n]");
  // An empty list is written as two characters, with no line break inside the brackets.
  EXPECT_EQ(watchers_file_text({}), "[]");
}

// The text must be one JSON array with nothing but whitespace around it. Another top-level type,
// trailing content, a cut-off array or a byte that is not valid UTF-8 gives an empty list, not an
// error. The elements themselves are not judged, so "[1, 2]" counts as two entries.
TEST(WatcherFile, UnusableFilesReadAsEmpty) {
  WatcherEnv env;
  const struct {
    std::string text;
    std::size_t entries;
  } cases[] = {
      {"[{\"id\":\"a\"}]", 1},
      {"  [1, 2] \n\t\r", 2},
      {"{\"id\":\"a\"}", 0},
      {"[1] x", 0},
      {"[1][2]", 0},
      {"[1,", 0},
      {"\"text\"", 0},
      {"[\"\xff\"]", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    write_watchers(c.text);
    // The count alone tells the cases apart, since a rejected file yields no entries at all, not
    // the part that could be parsed: "[1][2]" gives 0, not 1.
    EXPECT_EQ(stored().size(), c.entries) << c.text;
  }
  // A file that does not exist is the last form of "nothing stored" and reads the same way as a
  // broken one.
  fs::remove(watchers_file_path());
  EXPECT_TRUE(stored().empty());
}

// Matches the signature of rename and fails as rename does, with -1 and errno set. A save that
// relies on it cannot put its new content in place.
int failing_rename(const char*, const char*) {
  errno = EIO;
  return -1;
}

TEST(WatcherFile, AFailedSaveKeepsTheOldContent) {
  WatcherEnv env;
  write_watchers("[{\"id\":\"keep\"}]");
  // Taken as bytes before the commands run, so that even a rewrite with equal content but other
  // spacing would show up as a change.
  const std::string before = slurp(watchers_file_path());
  // The replacement stays in force until it is set back, so it must be cleared before the test
  // ends or saves in later tests would fail too.
  set_rename_for_tests(&failing_rename);
  // The three commands cover the three kinds of change: adding an entry, altering one and removing
  // one. Each would leave different content behind if its save got through.
  json answer = start_folder_watch(nullptr, json{{"id", "new"}});
  toggle_folder_watch(nullptr, "keep", false);
  stop_folder_watch("keep");
  set_rename_for_tests(nullptr);
  EXPECT_EQ(answer["id"], "new");  // the command still answers
  EXPECT_EQ(slurp(watchers_file_path()), before);
  // Collects files whose names begin with the watcher file's name, leaving out the file itself and
  // its lock file. Whatever remains would be a temporary file that the failed save did not clean
  // up.
  std::vector<std::string> left;
  for (const auto& n : testing::names_in(env.dir.path()))
    if (n.find(".quorvane-watchers.json") == 0 && n != ".quorvane-watchers.json" && n != ".quorvane-watchers.json.lock")
      left.push_back(n);
  // The message after the check is evaluated only when the check fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(left.empty()) << left.front();
}

// ---------------------------------------------------------------- the commands

TEST(WatcherCommands, WithoutAFile) {
  WatcherEnv env;
  EXPECT_EQ(dispatch_sync(nullptr, "list_folder_watchers", json::object()).value(), json::array());
  auto stats = dispatch_sync(nullptr, "get_watcher_stats", {{"watcherId", "none"}});
  // The text is compared, not the value, which fixes the key order and the integer form of the
  // zeros that the page receives for an unknown id.
  EXPECT_EQ(stats.wire_text(), R"({"processed":0,"savedBytes":0})");
  // Listing and reading statistics must not create the file. This has to be checked before the
  // toggle, which does create it.
  EXPECT_FALSE(fs::exists(watchers_file_path()));
  // An unknown id is not an error: the command answers true and still saves the list, which leaves
  // an empty array on disk.
  EXPECT_EQ(dispatch_sync(nullptr, "toggle_folder_watch", {{"watcherId", "none"}, {"enabled", true}}).value(), true);
  EXPECT_EQ(slurp(watchers_file_path()), "[]");
  // Removed again so that the "[]" found next can only come from the stop command and not from the
  // toggle before it.
  fs::remove(watchers_file_path());
  EXPECT_EQ(dispatch_sync(nullptr, "stop_folder_watch", {{"watcherId", "none"}}).value(), true);
  EXPECT_EQ(slurp(watchers_file_path()), "[]");
  // Ill-typed arguments are the bridge's to refuse, before anything runs.
  EXPECT_FALSE(dispatch_sync(nullptr, "toggle_folder_watch", {{"watcherId", "x"}, {"enabled", "yes"}}).ok());
  EXPECT_FALSE(dispatch_sync(nullptr, "get_watcher_stats", {{"watcherId", 3}}).ok());
}

TEST(WatcherCommands, StartCompletesAndStores) {
  WatcherEnv env;
  // The folder is never created, which separates storing an entry from running a watcher for it.
  const fs::path missing = env.dir / "no-such-folder";
  // Read before the call, so the time contained in the generated id can be equal to it or later,
  // but not earlier.
  const long long before = now_ms();
  json a = start_folder_watch(env.app.get(), json{{"folderPath", missing.string()}, {"presetName", "P"}});
  ASSERT_TRUE(a["id"].is_string());
  const std::string id = a["id"];
  // The pattern is asserted before the number is taken out, because stoll throws on text without
  // digits.
  ASSERT_TRUE(std::regex_match(id, std::regex("watcher_[0-9]+"))) << id;
  // The prefix "watcher_" is 8 characters long, so substr(8) leaves only the digits, which are
  // compared as milliseconds.
  EXPECT_GE(std::stoll(id.substr(8)), before);
  EXPECT_EQ(a["enabled"], true);
  EXPECT_EQ(a["processedCount"], 0);
  EXPECT_EQ(a["savedBytes"], 0);
  EXPECT_EQ(a["stats"], json({{"totalProcessed", 0}, {"totalSavedBytes", 0}}));
  EXPECT_EQ(a["presetName"], "P");
  // Only the success counters are filled in at the start. The failure keys stay absent until a
  // failure is recorded.
  EXPECT_FALSE(a.contains("failedCount"));
  EXPECT_TRUE(running_watcher_ids().empty());  // the folder is missing: nothing runs, the entry is stored
  EXPECT_EQ(stored(), std::vector<json>{a});

  // Only missing members are completed; those given are kept whatever their type or value. An
  // empty string is still a string and stays as the id, savedBytes stays at -1, and stats of 5 is
  // left alone, while a stats object holding only totalFailed gains the two missing totals.
  const struct {
    json config;
    json expected;  // the answer and the stored entry
  } cases[] = {
      {json{{"id", ""}}, json::parse(R"({"enabled":true,"id":"","processedCount":0,"savedBytes":0,
                                     "stats":{"totalProcessed":0,"totalSavedBytes":0}})")},
      {json{{"id", "s5"}, {"stats", 5}, {"enabled", "no"}},
       json::parse(R"({"enabled":"no","id":"s5","processedCount":0,"savedBytes":0,"stats":5})")},
      {json{{"id", "sf"}, {"stats", {{"totalFailed", 2}}}, {"processedCount", 7}, {"savedBytes", -1}},
       json::parse(R"({"enabled":true,"id":"sf","processedCount":7,"savedBytes":-1,
                      "stats":{"totalFailed":2,"totalProcessed":0,"totalSavedBytes":0}})")},
      {json{{"id", 42}, {"x", 1}}, json()},  // a non-string id counts as absent: checked below
      {json(), json()},
      {json("text"), json("text")},
  };
  for (const auto& c : cases) {
    json answer = start_folder_watch(nullptr, c.config);
    // The test for an object comes first because indexing the null or text config by key is not
    // allowed. The generated id differs on each run, so this case checks its type instead of
    // comparing the whole answer, and the other member shows that the rest was kept.
    if (c.config.is_object() && c.config["id"].is_number()) {
      EXPECT_TRUE(answer["id"].is_string()) << answer;
      EXPECT_EQ(answer["x"], 1);
      continue;
    }
    EXPECT_EQ(answer, c.expected) << c.config;
    // A start puts its entry at the end of the list, so back() is the one just stored.
    EXPECT_EQ(stored().back(), c.expected) << c.config;
  }
  // null and "text" are appended as they are.
  auto list = stored();
  // Asserted because the next line indexes from the end, and size() - 2 would wrap around on a
  // shorter list.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[list.size() - 2], json());
  EXPECT_EQ(list.back(), json("text"));
}

// A start does not merge with what is stored. Both old entries with id "a" go, together with their
// addedAt and old members, and the new one is completed from its own values alone.
TEST(WatcherCommands, StartReplacesTheEntryAndMovesItLast) {
  WatcherEnv env;
  write_watchers(R"([{"id":"a","processedCount":9,"savedBytes":100,"addedAt":1},{"id":"b"},{"id":"a","old":true}])");
  json sent = json{{"id", "a"}, {"processedCount", 1}, {"presetName", "new"}};
  start_folder_watch(nullptr, sent);
  auto list = stored();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "b");
  // processedCount is the 1 that was sent and not the stored 9. savedBytes was not sent, so it
  // begins at 0 instead of keeping 100.
  EXPECT_EQ(list[1], json::parse(R"({"enabled":true,"id":"a","presetName":"new","processedCount":1,"savedBytes":0,
                                    "stats":{"totalProcessed":0,"totalSavedBytes":0}})"));
}

TEST(WatcherCommands, EnabledDecidesWhatRuns) {
  WatcherEnv env;
  const std::string folder = env.dir.path().string();
  // Here the folder exists and an app is passed, so the start both stores the entry and begins
  // watching.
  start_folder_watch(env.app.get(), json{{"id", "w"}, {"folderPath", folder}});
  EXPECT_EQ(running_watcher_ids(), std::vector<std::string>{"w"});
  // Switched off in the config: stored false, and the running one stops.
  json off = start_folder_watch(env.app.get(), json{{"id", "w"}, {"folderPath", folder}, {"enabled", false}});
  EXPECT_EQ(off["enabled"], false);
  EXPECT_TRUE(running_watcher_ids().empty());
  // Any other value lets it run.
  for (json v : {json("false"), json(0), json(nullptr)}) {
    // Only the boolean false switches a watcher off. The text "false", 0 and null do not, and each
    // of them is stored exactly as sent. Since the id was used before, the list checked next also
    // shows that a repeated start leaves one watcher, not two.
    json on = start_folder_watch(env.app.get(), json{{"id", "w"}, {"folderPath", folder}, {"enabled", v}});
    EXPECT_EQ(on["enabled"], v);
    EXPECT_EQ(running_watcher_ids(), std::vector<std::string>{"w"}) << v;
  }
  toggle_folder_watch(env.app.get(), "w", false);
  EXPECT_TRUE(running_watcher_ids().empty());
  EXPECT_EQ(stored()[0]["enabled"], false);
  // A toggle is given only an id, so the folder to watch has to come from the stored entry.
  toggle_folder_watch(env.app.get(), "w", true);
  EXPECT_EQ(running_watcher_ids(), std::vector<std::string>{"w"});
  // Switching off an id that no entry has still stops its watcher.
  write_watchers("[]");
  toggle_folder_watch(env.app.get(), "w", false);
  // The decision to stop follows the id alone. If it depended on finding an entry, a watcher whose
  // entry had disappeared from the file could not be switched off.
  EXPECT_TRUE(running_watcher_ids().empty());
  // Switching on an id that no entry has starts nothing.
  toggle_folder_watch(env.app.get(), "w", true);
  EXPECT_TRUE(running_watcher_ids().empty());
  start_folder_watch(env.app.get(), json{{"id", "w"}, {"folderPath", folder}});
  // Stopping does two things, unlike switching off: the watcher ends and its entry is removed, as
  // the two checks after this show.
  EXPECT_EQ(dispatch_sync(env.app.get(), "stop_folder_watch", {{"watcherId", "w"}}).value(), true);
  EXPECT_TRUE(running_watcher_ids().empty());
  EXPECT_TRUE(stored().empty());
}

// The file may hold the same id twice, and the commands treat this differently: a toggle and a
// stop act on both entries, while the statistics are read from the first one.
TEST(WatcherCommands, TwoEntriesOfOneId) {
  WatcherEnv env;
  const std::string real = env.dir.path().string(), gone = (env.dir / "gone").string();
  write_watchers(
      json::array({json{{"id", "d"}, {"folderPath", gone}, {"processedCount", 3}, {"savedBytes", 30}},
                   json{{"id", "d"}, {"folderPath", real}, {"processedCount", 4}}, json{{"id", "other"}, {"x", "y"}}})
          .dump());
  // Both entries are switched on, but the first names a folder that does not exist, so the one
  // running watcher can only belong to the second.
  toggle_folder_watch(env.app.get(), "d", true);
  auto list = stored();
  EXPECT_EQ(list[0]["enabled"], true);
  EXPECT_EQ(list[1]["enabled"], true);
  // An entry with another id gains no enabled member, so the toggle leaves unrelated entries as
  // they were.
  EXPECT_FALSE(list[2].contains("enabled"));
  EXPECT_EQ(running_watcher_ids(), std::vector<std::string>{"d"});                 // the second, whose folder exists
  EXPECT_EQ(get_watcher_stats("d").dump(), R"({"processed":3,"savedBytes":30})");  // the first
  stop_folder_watch("d");
  EXPECT_EQ(stored(), std::vector<json>{json({{"id", "other"}, {"x", "y"}})});
}

// The type counts as well as the value. 4.0 is written to the file with its point, is read back as
// a floating-point number and so answers 0, although it is whole. The largest unsigned 64-bit
// value must come through without loss.
TEST(WatcherCommands, StatsReadOnlyWholeNonNegativeNumbers) {
  WatcherEnv env;
  const struct {
    json value;
    std::uint64_t expected;
  } cases[] = {
      {json(5), 5},    {json(-3), 0},      {json(2.5), 0},  {json(4.0), 0},
      {json("12"), 0}, {json(nullptr), 0}, {json(true), 0}, {json(18446744073709551615ull), 18446744073709551615ull}};
  for (const auto& c : cases) {
    // The same value goes into both members, so each row checks that the two are read by the same
    // rule.
    write_watchers(json::array({json{{"id", "s"}, {"processedCount", c.value}, {"savedBytes", c.value}}}).dump());
    auto answer = dispatch_sync(nullptr, "get_watcher_stats", {{"watcherId", "s"}});
    EXPECT_EQ(answer.value()["processed"], c.expected) << c.value;
    EXPECT_EQ(answer.value()["savedBytes"], c.expected) << c.value;
  }
}

// The list is passed on without completing or filtering it: an entry without an id, a null and a
// plain string all come back.
TEST(WatcherCommands, ListAnswersTheFileAsStored) {
  WatcherEnv env;
  write_watchers(R"([{"b":2,"a":1,"presetName":"x","addedAt":5},null,"s"])");
  auto answer = dispatch_sync(nullptr, "list_folder_watchers", json::object());
  EXPECT_EQ(answer.value(), json::parse(R"([{"a":1,"addedAt":5,"b":2,"presetName":"x"},null,"s"])"));
}

// ---------------------------------------------------------------- restore at start-up

TEST(WatcherLifecycle, RestoreStartsEveryEntryNotSwitchedOff) {
  WatcherEnv env;
  // Only folder "a" is created; "missing" stays absent on purpose.
  fs::create_directories(env.dir / "a");
  auto dir = [&](const char* n) { return (env.dir / n).string(); };
  write_watchers(json::array({json{{"id", "on"}, {"folderPath", dir("a")}, {"enabled", true}},
                              json{{"id", "off"}, {"folderPath", dir("a")}, {"enabled", false}},
                              json{{"id", "absent"}, {"folderPath", dir("a")}},
                              json{{"id", "text"}, {"folderPath", dir("a")}, {"enabled", "false"}},
                              json{{"id", "missing"}, {"folderPath", dir("missing")}}, json{{"folderPath", dir("a")}},
                              json{{"id", "nopath"}}, json(7)})
                     .dump());
  const std::string before = slurp(watchers_file_path());
  restore_watchers(env.app.get());
  // The ids come back in alphabetical order and not in file order, where "on" stands before
  // "absent".
  EXPECT_EQ(running_watcher_ids(), (std::vector<std::string>{"absent", "on", "text"}));
  EXPECT_EQ(slurp(watchers_file_path()), before);  // nothing saved
  // Starting again under the same id keeps one watcher; stopping an unknown id changes nothing.
  start_watcher(env.app.get(), json{{"id", "on"}, {"folderPath", dir("a")}});
  stop_watcher("never-started");
  EXPECT_EQ(running_watcher_ids(), (std::vector<std::string>{"absent", "on", "text"}));
}

// ---------------------------------------------------------------- the filter

TEST(WatchFilter, WhichPathsAreTaken) {
  TempDir t;
  const fs::path root = t / "w";
  // The custom output path is set in every mode, so the rows for "out" show that it is the mode,
  // not the presence of the path, that excludes the folder.
  auto config = [&](const char* mode) {
    return std::make_shared<const WatcherConfig>(
        read_watcher_config(json{{"id", "f"},
                                 {"folderPath", root.string()},
                                 {"outputMode", mode},
                                 {"customOutputPath", (root / "out").string()}}));
  };
  // Creates the watched root as well as a folder that carries an image's name. The pipe on the
  // next line needs that root to exist.
  fs::create_directories(root / "x.jpg");
  // A named pipe has a watched extension but is not a regular file. Reading one could block, so it
  // has to be turned away by its type.
  ASSERT_EQ(::mkfifo((root / "pipe.jpg").c_str(), 0600), 0);
  // Several rows come in pairs that mark a boundary. The "_compressed" ending is matched with its
  // case, while extensions are matched without it. In subfolder mode only a direct parent named
  // "compressed" excludes a file, so "compressed/inner/a.jpg" is taken, whereas custom mode
  // excludes the whole tree below its output folder.
  const struct {
    std::string rel;
    const char* mode;
    bool taken;
  } cases[] = {
      {"x.jpg", "same", false},  // a folder
      {"pipe.jpg", "same", false},
      {"IMG_0001.JPG", "same", true},
      {"Scan.PDF", "same", true},
      {"clip.TS", "same", true},
      {"a.heic", "same", true},
      {"archive.jpg.part", "same", false},
      {"notes.txt", "same", false},
      {".png", "same", false},
      {"name.", "same", false},
      {"a.svg", "same", false},
      {"a.3gp", "same", false},
      {"Holiday_Compressed.jpg", "same", true},
      {"holiday_compressed.jpg", "same", false},
      {"photos.tmp/a.jpg", "same", false},
      {"a.tmp.jpg", "same", false},
      {"qv_thumb_1.jpg", "same", false},
      {".a.qv-tmp-12-34.jpg", "same", false},
      {"compressed/a.jpg", "same", true},
      {"compressed/a.jpg", "subfolder", false},
      {"sub/compressed/a.jpg", "subfolder", false},
      {"compressed/inner/a.jpg", "subfolder", true},
      {"a.jpg", "subfolder", true},
      {"out/a.jpg", "custom", false},
      {"out/deep/a.jpg", "custom", false},
      {"out/a.jpg", "same", true},
  };
  for (const auto& c : cases) {
    const fs::path p = root / c.rel;
    // The check keeps the folder and the pipe made above as they are. Opening the pipe for writing
    // would wait for a reader that never comes.
    if (!fs::exists(p)) write(p, "bytes");
    auto in = accept_watched_path(nullptr, config(c.mode), p);
    EXPECT_EQ(in.has_value(), c.taken) << c.rel << " " << c.mode;
    // An accepted path is claimed. Without the release, a later row with the same path, such as
    // "compressed/a.jpg" in another mode, would be refused for the wrong reason.
    if (in) release_in_flight_path(in->key);
  }
  // A refused path must not leave a claim behind, or that file could not be taken later.
  EXPECT_EQ(in_flight_count(), 0u);
}

TEST(WatchFilter, TheGuards) {
  TempDir t;
  const fs::path p = t / "Photo.JPG";
  write(p, "bytes");
  // The id is a number here, which reads as absent; the accepted file then carries an empty
  // watcher id and is still taken.
  const auto config =
      std::make_shared<const WatcherConfig>(read_watcher_config(json{{"folderPath", t.path().string()}, {"id", 5}}));
  auto first = accept_watched_path(nullptr, config, p);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->watcher_id, "");  // not a string
  EXPECT_EQ(first->file_name, "Photo.JPG");
  // The extension is lowered for later comparisons, while the file name and the path keep the case
  // they have on disk.
  EXPECT_EQ(first->extension, "jpg");
  EXPECT_EQ(first->path_text, p.string());
  // Claimed: every later event is refused until the claim is released.
  EXPECT_FALSE(accept_watched_path(nullptr, config, p));
  // The same file spelled with an extra "." is refused too, so claims are made on a normalised key
  // and not on the raw text of the path.
  EXPECT_FALSE(accept_watched_path(nullptr, config, t.path() / "." / "Photo.JPG"));
  // The flag tells a write (false) from a close (true), and the most recent call decides the hint.
  note_write_activity(first->key, false);
  EXPECT_EQ(write_hint(first->key), WriteHint::Writing);
  note_write_activity(first->key, true);
  EXPECT_EQ(write_hint(first->key), WriteHint::Closed);
  release_in_flight_path(first->key);
  // Releasing a claim also drops its write hint. A later claim on the same path thus starts
  // without knowledge left over from the earlier one.
  EXPECT_EQ(write_hint(first->key), WriteHint::Unknown);
  auto second = accept_watched_path(nullptr, config, p);
  ASSERT_TRUE(second);
  release_in_flight_path(second->key);

  // A recent output is refused while it is remembered or held.
  remember_recent_output(watch_key(p));
  EXPECT_FALSE(accept_watched_path(nullptr, config, p));
  forget_recent_output(watch_key(p));
  hold_recent_output(watch_key(p));
  EXPECT_FALSE(accept_watched_path(nullptr, config, p));
  // Forgetting removes the entry even while it is held, so the path can be accepted again at once.
  forget_recent_output(watch_key(p));
  auto third = accept_watched_path(nullptr, config, p);
  ASSERT_TRUE(third);
  release_in_flight_path(third->key);

  // Two threads claiming one path: exactly one wins.
  for (int round = 0; round < 50; ++round) {
    // Each round has its own key, so a round cannot be affected by the one before it.
    const std::string key = "race-" + std::to_string(round);
    std::atomic<int> winners{0};
    // A false result is the one that wins the claim, hence the reversed values. The counter is
    // atomic because both threads add to it.
    std::thread a([&] { winners += claim_in_flight_path(key) ? 0 : 1; });
    std::thread b([&] { winners += claim_in_flight_path(key) ? 0 : 1; });
    a.join();
    b.join();
    // Exactly 1 rules out both failures: 2 would mean that checking and inserting are not one
    // step, and 0 that both threads were refused.
    EXPECT_EQ(winners, 1);
    release_in_flight_path(key);
  }
}

// Uses the real clock, so it takes at least the full expiry time to run. The two keys are
// remembered together and differ only in that one is held, which makes the hold the only
// explanation for their different ends.
TEST(WatchFilter, RecentOutputsExpireFifteenSecondsAfterTheirLastUse) {
  const std::string remembered = "/recent/remembered.jpg", held = "/recent/held.jpg";
  // Taken before the entries are made, so the time measured from here cannot be shorter than the
  // time the entry has lived.
  const auto start = std::chrono::steady_clock::now();
  remember_recent_output(remembered);
  remember_recent_output(held);
  hold_recent_output(held);
  EXPECT_TRUE(is_recent_output(remembered));
  // The 90 seconds are only an upper bound for a slow machine. The lower bound, which catches an
  // entry that expires too soon, is the check that follows.
  ASSERT_TRUE(wait_until([&] { return !is_recent_output(remembered); }, std::chrono::seconds(90)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(RECENT_OUTPUT_IGNORE_SECS));
  // Held past its own expiry; a release starts the full time again.
  EXPECT_TRUE(is_recent_output(held));
  release_recent_output(held);
  EXPECT_TRUE(is_recent_output(held));
  // Removes the entry so that the test does not leave it behind in the shared list.
  forget_recent_output(held);
  EXPECT_FALSE(is_recent_output(held));
}

// Fixes the two sets by content, so a format added to or dropped from the table has to be a
// deliberate change here as well. Nine of the 21 extensions are video.
TEST(WatchFilter, WatchedExtensionsComeFromTheFormatsTable) {
  // Sorted copies are compared, because the order inside the tables is not part of what is
  // promised.
  std::vector<std::string> all(WATCHED_EXTENSIONS.begin(), WATCHED_EXTENSIONS.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all,
            (std::vector<std::string>{"avi", "avif", "bmp", "flv", "gif", "heic", "heif", "jpeg", "jpg",  "m4v", "mkv",
                                      "mov", "mp4",  "pdf", "png", "tif", "tiff", "ts",   "webm", "webp", "wmv"}));
  std::vector<std::string> video(WATCH_VIDEO_EXTENSIONS.begin(), WATCH_VIDEO_EXTENSIONS.end());
  std::sort(video.begin(), video.end());
  EXPECT_EQ(video, (std::vector<std::string>{"avi", "flv", "m4v", "mkv", "mov", "mp4", "ts", "webm", "wmv"}));
}

// ---------------------------------------------------------------- the wait for a stable size

TEST(WatchSettle, Polls) {
  using O = std::optional<std::uint64_t>;
  constexpr auto N = std::nullopt;
  const SettleLimits limits;  // 15 polls, two repeats, 2000 polls while growing, 100 repeats while open
  // The first reading only sets the size, and repeats are counted after it. Two repeats therefore
  // need three equal readings, and 100 repeats while the file is open need 101. A failed read is
  // not a repeat but does not undo earlier ones, so 5, none, 5, none, 5 still settles.
  const struct {
    const char* name;
    std::vector<O> sizes;  // one per poll; the last step is the one checked
    WriteHint hint;
    SettleStep last;
    std::uint64_t size;
  } cases[] = {
      {"three equal readings", {O(5), O(5), O(5)}, WriteHint::Unknown, SettleStep::Settled, 5},
      {"two are not enough", {O(5), O(5)}, WriteHint::Unknown, SettleStep::Wait, 5},
      // A file written in pieces is closed after each: a close never shortens the wait.
      {"a writer's close, two readings", {O(5), O(5)}, WriteHint::Closed, SettleStep::Wait, 5},
      {"a writer's close, three readings", {O(5), O(5), O(5)}, WriteHint::Closed, SettleStep::Settled, 5},
      {"failed reads change nothing", {O(5), N, O(5), N, O(5)}, WriteHint::Unknown, SettleStep::Settled, 5},
      {"a change starts again", {O(5), O(5), O(6), O(6)}, WriteHint::Unknown, SettleStep::Wait, 6},
      {"empty all along", std::vector<O>(15, O(0)), WriteHint::Unknown, SettleStep::GiveUp, 0},
      {"never there", std::vector<O>(15, N), WriteHint::Unknown, SettleStep::GiveUp, 0},
      {"empty before the 15th", std::vector<O>(14, O(0)), WriteHint::Unknown, SettleStep::Wait, 0},
      {"open for writing, stable", {O(5), O(5), O(5), O(5)}, WriteHint::Writing, SettleStep::Wait, 5},
      {"open for writing, stable long enough", std::vector<O>(101, O(5)), WriteHint::Writing, SettleStep::Settled, 5},
  };
  for (const auto& c : cases) {
    SettleState s;
    SettleStep step = SettleStep::Wait;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      step = settle_step(s, c.sizes[i], c.hint, limits);
      // Every step before the last must say to wait. This makes the final poll the first one that
      // decides, so a limit that is one too low fails here.
      if (i + 1 < c.sizes.size()) { ASSERT_EQ(step, SettleStep::Wait) << c.name << " poll " << i + 1; }
    }
    EXPECT_EQ(step, c.last) << c.name;
    // The size is checked even when the answer is to wait, since it is the value that the next
    // poll is compared with.
    EXPECT_EQ(s.last_size, c.size) << c.name;
  }

  // Still growing at the 15th poll: waited for while it grows, and then until its size holds as
  // long as at first (a pause between two writes is not the end).
  SettleState s;
  // The size is different at each of the 40 polls, so there is no repeat yet, and passing the 15th
  // poll must not end the wait while a file is growing.
  for (std::uint64_t i = 1; i <= 40; ++i) ASSERT_EQ(settle_step(s, i, WriteHint::Unknown, limits), SettleStep::Wait);
  // This is the first repeat of 40. The change to 41 on the next line clears it, so two fresh
  // repeats of 41 are needed, and only the second of them settles.
  EXPECT_EQ(settle_step(s, std::uint64_t(40), WriteHint::Closed, limits), SettleStep::Wait);
  EXPECT_EQ(settle_step(s, std::uint64_t(41), WriteHint::Closed, limits), SettleStep::Wait);
  EXPECT_EQ(settle_step(s, std::uint64_t(41), WriteHint::Closed, limits), SettleStep::Wait);
  EXPECT_EQ(settle_step(s, std::uint64_t(41), WriteHint::Closed, limits), SettleStep::Settled);
  // ... and at the cap in whatever state it is.
  SettleLimits low = limits;
  // Lowers the cap from 2000 to 20 polls, which lets the loop below reach it quickly.
  low.growing_max_polls = 20;
  SettleState g;
  SettleStep step = SettleStep::Wait;
  // Serves both as the poll number and as the size that is passed in, so each reading is larger
  // than the last and only the cap can end the loop.
  std::uint64_t polls = 0;
  while (step == SettleStep::Wait) step = settle_step(g, ++polls, WriteHint::Unknown, low);
  // Reaching the cap with a file that has content settles it and does not give up, so the file is
  // still processed at the size last read, here 20.
  EXPECT_EQ(step, SettleStep::Settled);
  EXPECT_EQ(polls, 20u);
  EXPECT_EQ(g.last_size, 20u);
  // A file that vanished after the usual wait is taken with the size read last.
  SettleState v;
  // The results are discarded on purpose; the loop only brings the state to the 15th poll with the
  // size still changing.
  for (std::uint64_t i = 1; i <= 15; ++i) (void)settle_step(v, i, WriteHint::Unknown, limits);
  // The 16th poll finds no file. The state already holds a size of 15, so it settles on that,
  // unlike the case above where the file was never there and the wait gives up.
  EXPECT_EQ(settle_step(v, std::nullopt, WriteHint::Unknown, limits), SettleStep::Settled);
  EXPECT_EQ(v.last_size, 15u);
}

// ---------------------------------------------------------------- choosing the output and the settings

// The entry is read once into the watcher's settings: each member as the entry gives it, a member of
// another type as absent, the compression settings read for images and for videos.
TEST(WatchOutput, TheSettingsReadFromAnEntry) {
  const json stored_settings{{"quality", 50}, {"outputFormat", "webp"}, {"videoCodec", "vp9"}};
  const json full{{"id", "w"},
                  {"folderPath", "/in"},
                  {"outputMode", "custom"},
                  {"customOutputPath", "/out"},
                  {"includeSubfolders", true},
                  {"enabled", false},
                  {"watchStatus", {{"state", "watching"}}},
                  {"compressionSettings", stored_settings},
                  {"presetName", "Web"}};
  // Each member has a type or spelling that does not count. "Subfolder" with a capital is not a
  // known mode and falls back to Same, and an enabled of 0 is not false, so the watcher is
  // enabled.
  const json wrong_types{{"id", 5},
                         {"folderPath", 3},
                         {"outputMode", "Subfolder"},
                         {"customOutputPath", 7},
                         {"includeSubfolders", "true"},
                         {"enabled", 0},
                         {"compressionSettings", nullptr}};
  // An entry without compression settings gets these defaults. The video form is the same without
  // outputFormat, because the default format there is an image format.
  const json image_defaults = default_watch_compression_settings();
  json video_defaults = image_defaults;
  video_defaults.erase("outputFormat");
  // A null under compressionSettings counts as given and stays null, whereas a missing key brings
  // the defaults. An entry that is an array reads the same as an empty object.
  const struct {
    json entry;
    std::optional<std::string> id, folder;
    WatchOutputMode mode;
    std::string custom;
    bool recursive, enabled, status;
    json image, video;
  } cases[] = {
      {full, "w", "/in", WatchOutputMode::Custom, "/out", true, false, true, stored_settings, stored_settings},
      {wrong_types, {}, {}, WatchOutputMode::Same, "", false, true, false, json(), json()},
      {json{{"outputMode", "subfolder"}},
       {},
       {},
       WatchOutputMode::Subfolder,
       "",
       false,
       true,
       false,
       image_defaults,
       video_defaults},
      {json::object(), {}, {}, WatchOutputMode::Same, "", false, true, false, image_defaults, video_defaults},
      {json::array(), {}, {}, WatchOutputMode::Same, "", false, true, false, image_defaults, video_defaults},
  };
  for (const auto& c : cases) {
    const WatcherConfig w = read_watcher_config(c.entry);
    EXPECT_EQ(w.id, c.id) << c.entry;
    EXPECT_EQ(w.folder_path, c.folder) << c.entry;
    EXPECT_EQ(w.output_mode, c.mode) << c.entry;
    EXPECT_EQ(w.custom_output_path, c.custom) << c.entry;
    EXPECT_EQ(w.include_subfolders, c.recursive) << c.entry;
    EXPECT_EQ(w.enabled, c.enabled) << c.entry;
    EXPECT_EQ(w.has_watch_status, c.status) << c.entry;
    EXPECT_EQ(w.image_settings.given, c.image) << c.entry;
    EXPECT_EQ(w.video_settings.given, c.video) << c.entry;
    // The parsed options are held beside the raw settings, and the two must agree. Parsing the raw
    // form again gives the comparison value.
    EXPECT_TRUE(w.image_settings.read == read_compression_options(c.image)) << c.entry;
    EXPECT_TRUE(w.video_settings.read == read_compression_options(c.video)) << c.entry;
  }
  EXPECT_EQ(read_watcher_config(full).image_settings.read.quality, 50u);
  EXPECT_EQ(read_watcher_config(json::object()).video_settings.read.output_format, std::nullopt);
}

TEST(WatchOutput, FolderAndSettings) {
  TempDir t;
  // Neither this file nor its folder is created: the result depends only on the path and the
  // settings.
  const fs::path file = t / "in" / "a.jpg";
  const std::string in = (t / "in").string();
  const struct {
    json config;
    std::string folder;
  } cases[] = {
      {json::object(), in},
      {json{{"outputMode", "same"}}, in},
      {json{{"outputMode", "Subfolder"}}, in},
      {json{{"outputMode", 3}}, in},
      {json{{"outputMode", "custom"}}, in},
      {json{{"outputMode", "custom"}, {"customOutputPath", ""}}, in},
      {json{{"outputMode", "custom"}, {"customOutputPath", (t / "c" / "d").string()}}, (t / "c" / "d").string()},
      {json{{"outputMode", "subfolder"}}, (t / "in" / "compressed").string()},
  };
  for (const auto& c : cases) {
    // Anything but a usable custom or subfolder setting falls back to the file's own folder,
    // including custom mode with an absent or empty path.
    EXPECT_EQ(watch_output_folder(read_watcher_config(c.config), file), c.folder) << c.config;
    // An output folder that differs from the input folder must exist after the call, so it is
    // created on the way, with its parents as in "c/d". The input folder is exempt because this
    // test never makes it.
    EXPECT_TRUE(fs::is_directory(c.folder) || c.folder == in) << c.folder;
  }
  // A bare file name has no parent, and the result is "." because an empty text would not name a
  // folder.
  EXPECT_EQ(watch_output_folder(read_watcher_config(json::object()), fs::path("a.jpg")), ".");

  EXPECT_EQ(watch_compression_settings(json::object(), false),
            json::parse(R"({"mode":"smart","onlyIfSmaller":true,"outputFormat":"jpeg","quality":80})"));
  EXPECT_EQ(watch_compression_settings(json::object(), true),
            json::parse(R"({"mode":"smart","onlyIfSmaller":true,"quality":80})"));
  EXPECT_EQ(watch_compression_settings(json{{"compressionSettings", nullptr}}, false), json());
  // Settings that are given replace the defaults as a whole; the default mode and onlyIfSmaller
  // are not mixed in.
  EXPECT_EQ(watch_compression_settings(json{{"compressionSettings", {{"quality", 50}}}}, true),
            json({{"quality", 50}}));
}

// The planned path has to match exactly, because it is worked out before the engine writes. The
// rows depend on their order: each run leaves its output behind, and the next plan must step
// around it, as when the second run on p.jpg moves on to "p (1).jpeg".
TEST(WatchOutput, ThePlannedPathIsTheOneTheEngineWrites) {
  TempDir t;
  testing::ScopedHome home(t.path());
  auto jpeg = encode_image_bytes(testing::gradient(256, 192), ImageFormat::JPEG, 95);
  ASSERT_TRUE(jpeg.ok());
  write(t / "in/p.jpg", *jpeg);
  write(t / "in/q.jpeg", *jpeg);
  const std::string in = (t / "in").string(), out = (t / "out").string();
  const struct {
    const char* file;
    std::string folder;
    json options;
  } cases[] = {
      {"p.jpg", in, default_watch_compression_settings()},   // p.jpeg beside it
      {"p.jpg", in, default_watch_compression_settings()},   // now p (1).jpeg
      {"q.jpeg", in, default_watch_compression_settings()},  // q_compressed.jpeg
      {"p.jpg", out, default_watch_compression_settings()},
      {"p.jpg", in, json{{"outputFormat", "webp"}, {"keepOriginalFilename", false}}},
      {"q.jpeg", in, json{{"outputMode", "inplace"}, {"quality", 40}}},
  };
  for (const auto& c : cases) {
    const std::string src = (t / "in" / c.file).string();
    // Must come before compress_file, since after that the name is taken and a new plan would give
    // a different one.
    auto planned = planned_output_path(src, c.folder, read_compression_options(c.options));
    ASSERT_TRUE(planned) << c.file;
    auto done = compress_file(src, c.file, c.folder, read_compression_options(c.options));
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(planned->string(), done->compressed_file_path) << c.file << " " << c.options;
  }
  // Without a source file there is nothing to plan for, and the result is empty instead of a
  // guessed name.
  EXPECT_FALSE(planned_output_path((t / "in/none.jpg").string(), in, read_compression_options(json::object())));
}

// ---------------------------------------------------------------- recording an outcome

struct Recorded {
  std::vector<json> done, errors, stats;
  std::vector<std::pair<std::string, std::string>> notes;
};
// Goes through everything the app has received so far and does not clear it, so a second call
// returns the earlier events again and the counts build up. Events of other names or types are
// left out.
Recorded recorded(testing::FakeApp& app) {
  Recorded r;
  for (auto& [n, p] : app.events()) {
    if (n == "folder-watcher-stats-update") r.stats.push_back(p);
    else if (n == "folder-watcher-event" && p["type"] == "done") r.done.push_back(p);
    else if (n == "folder-watcher-event" && p["type"] == "error") r.errors.push_back(p);
  }
  r.notes = app.notifications;
  return r;
}

TEST(WatchRecord, CountersAndPercentages) {
  // savings is the saved share as a whole per cent: 1000 to 333 saves 667, which is 66.7 and
  // rounds to 67. An output larger than its source, such as 100 to 150, counts as 0 saved and not
  // as a negative number, and an original size of 0 must not lead to a division by zero.
  const struct {
    std::uint64_t original, compressed;
    std::uint64_t saved;
    double savings;
    const char* body_end;
  } cases[] = {
      {1000, 333, 667, 67.0, "(-67%)"}, {200, 199, 1, 1.0, "(-1%)"},  // 0.5 per cent rounds away from zero
      {1000, 1000, 0, 0.0, "(-0%)"},    {100, 150, 0, 0.0, "(-0%)"},
      {0, 10, 0, 0.0, "(-0%)"},         {3, 1, 2, 67.0, "(-67%)"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the counters begin at 2 and 10 each time and the app holds only
    // this row's events.
    WatcherEnv env;
    write_watchers(R"([{"id":"w","processedCount":2,"savedBytes":10,"failedCount":1,"lastError":"old",
                       "stats":{"totalProcessed":2,"keep":true}}])");
    // The file has 7 bytes whatever the row says. The event must carry the reported size, so the
    // size on disk serves only to show that the output is not empty.
    write(env.dir / "out.jpg", std::string(7, 'x'));
    const WatchDelivery delivered{(env.dir / "out.jpg").string(), c.compressed};
    auto err = record_watch_success(env.app.get(), "w", "a.jpg", (env.dir / "a.jpg").string(), c.original, delivered);
    ASSERT_FALSE(err) << *err;
    Recorded r = recorded(*env.app);
    ASSERT_EQ(r.done.size(), 1u);
    EXPECT_EQ(r.done[0], json({{"compressedSize", c.compressed},
                               {"file", "a.jpg"},
                               {"originalSize", c.original},
                               {"savedBytes", c.saved},
                               {"savings", c.savings},
                               {"type", "done"},
                               {"watcherId", "w"}}));
    // The JSON comparison above treats 67 and 67.0 as equal, so the text is searched to make sure
    // that the number is sent with its point.
    EXPECT_NE(r.done[0].dump().find("\"savings\":" + std::to_string(int(c.savings)) + ".0"), std::string::npos);
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0].first, "⚡ Quorvane");
    EXPECT_EQ(r.notes[0].second, std::string("\"a.jpg\" was automatically compressed ") + c.body_end);
    const json entry = stored()[0];
    EXPECT_EQ(entry["processedCount"], 3);
    EXPECT_EQ(entry["savedBytes"], 10 + c.saved);
    // The stored stats had no totalSavedBytes, yet the result includes the earlier 10, so the
    // total follows the entry's own savedBytes and does not start from zero. Unknown keys such as
    // keep survive.
    EXPECT_EQ(entry["stats"], json({{"keep", true}, {"totalProcessed", 3}, {"totalSavedBytes", 10 + c.saved}}));
    EXPECT_EQ(entry["failedCount"], 1);  // a success leaves the failure keys alone
    EXPECT_EQ(entry["lastError"], "old");
    ASSERT_EQ(r.stats.size(), 1u);
    // The statistics event carries the complete entry as it was saved, not only the changed
    // counters.
    EXPECT_EQ(r.stats[0], entry);
    // The output lies in the watched folder here. Remembering it keeps the watcher from taking its
    // own result as a new file.
    EXPECT_TRUE(is_recent_output(watch_key(env.dir / "out.jpg")));
  }
}

// Each row fails a different check: a path of blanks, a missing file, a folder, an empty file, and
// a reported size of zero for a file that does have content. The last shows that the report is
// checked as well as the disk.
TEST(WatchRecord, ResultsThatDescribeNoUsableOutput) {
  WatcherEnv env;
  write(env.dir / "full.jpg", "12345");
  write(env.dir / "empty.jpg", "");
  fs::create_directories(env.dir / "dir.jpg");
  const std::string full = (env.dir / "full.jpg").string(), missing = (env.dir / "missing.jpg").string();
  const struct {
    WatchDelivery delivered;
    std::string error;
  } cases[] = {
      {{" \t ", 5}, "Compression did not report an output path"},
      {{missing, 5}, "Compressed output is not accessible at " + missing + ": No such file or directory (os error 2)"},
      {{(env.dir / "dir.jpg").string(), 5}, "Compressed output is not a file: " + (env.dir / "dir.jpg").string()},
      {{(env.dir / "empty.jpg").string(), 5}, "Compressed output is empty: " + (env.dir / "empty.jpg").string()},
      {{full, 0}, "Compression reported zero bytes for " + full},
  };
  for (const auto& c : cases) {
    auto err = record_watch_success(env.app.get(), "w", "a.jpg", "/in/a.jpg", 100, c.delivered);
    ASSERT_TRUE(err) << c.delivered.output_path;
    EXPECT_EQ(*err, c.error);
  }
  // A refused result must leave no trace for the page, neither an event nor a change in the
  // statistics. This has to be checked before the successful call below adds its own.
  EXPECT_TRUE(env.app->events().empty());
  // The twin: the same output with its length is recorded.
  ASSERT_FALSE(record_watch_success(env.app.get(), "w", "a.jpg", "/in/a.jpg", 100, WatchDelivery{full, 5}));
  EXPECT_EQ(recorded(*env.app).done.at(0)["compressedSize"], 5);
}

TEST(WatchRecord, AResultNamingTheWatchedFileItself) {
  WatcherEnv env;
  write_watchers(R"([{"id":"w","processedCount":0,"savedBytes":0}])");
  const fs::path src = env.dir / "same.jpg";
  write(src, std::string(50, 'x'));
  auto err = record_watch_success(env.app.get(), "w", "same.jpg", src.string(), 50, WatchDelivery{src.string(), 50});
  ASSERT_FALSE(err) << *err;
  // The watched file must not be remembered as an output, or the next real change to it would be
  // ignored until the entry expired.
  EXPECT_FALSE(is_recent_output(watch_key(src)));
  EXPECT_EQ(stored()[0]["processedCount"], 1);
  // Original and result are the same 50 bytes, so the file counts as processed but adds nothing to
  // the savings.
  EXPECT_EQ(stored()[0]["savedBytes"], 0);
  EXPECT_EQ(env.app->notifications.at(0).second, "\"same.jpg\" was automatically compressed (-0%)");
}

// An output over the watcher's target size is recorded as delivered, and its event and notice say
// it is over the target.
TEST(WatchRecord, AnOutputOverTheTargetSizeIsSaid) {
  WatcherEnv env;
  write_watchers(R"([{"id":"w","processedCount":0,"savedBytes":0}])");
  write(env.dir / "o.jpg", std::string(60, 'x'));
  const std::string why = "Target size of 50 B could not be reached: the smallest result is 60 B at 100 × 100.";
  WatchDelivery over{(env.dir / "o.jpg").string(), 60};
  // Filling in this text is what marks the delivery as over its target; the other fields are the
  // same as for an ordinary one.
  over.target_missed = why;
  ASSERT_FALSE(record_watch_success(env.app.get(), "w", "a.jpg", "/in/a.jpg", 100, over));
  Recorded r = recorded(*env.app);
  ASSERT_EQ(r.done.size(), 1u);
  EXPECT_EQ(r.done[0]["reason"], why);
  EXPECT_EQ(env.app->notifications.at(0).second, "\"a.jpg\" was automatically compressed (-40%). " + why);
  EXPECT_EQ(stored()[0]["processedCount"], 1);

  // The same output without the text must produce no reason member at all, and a notice without
  // the full stop and the added sentence.
  ASSERT_FALSE(record_watch_success(env.app.get(), "w", "b.jpg", "/in/b.jpg", 100,
                                    WatchDelivery{(env.dir / "o.jpg").string(), 60}));
  r = recorded(*env.app);
  ASSERT_EQ(r.done.size(), 2u);
  EXPECT_FALSE(r.done[1].contains("reason"));
  EXPECT_EQ(env.app->notifications.at(1).second, "\"b.jpg\" was automatically compressed (-40%)");
}

TEST(WatchRecord, FailuresAndARemovedEntry) {
  WatcherEnv env;
  // Two entries share the id, each with something that cannot be counted on: stats that is not an
  // object in the first, a failedCount that is not whole in the second.
  write_watchers(R"([{"id":"w","processedCount":4,"savedBytes":9,"stats":7},{"id":"w","failedCount":2.5}])");
  record_watch_failure(env.app.get(), "w", "b.png", "/in/b.png", "Broken file");
  auto list = stored();
  // The entry had no failedCount, so counting starts at 0 and the first failure makes it 1.
  EXPECT_EQ(list[0]["failedCount"], 1);
  EXPECT_EQ(list[0]["lastError"], "Broken file");
  EXPECT_EQ(list[0]["lastFailedFile"], "b.png");
  EXPECT_EQ(list[0]["stats"], 7);  // not an object: stored back as it was
  EXPECT_EQ(list[0]["processedCount"], 4);
  // The second entry had no stats, so an object is made for it that holds only the failure keys.
  EXPECT_EQ(list[1]["stats"], json({{"lastError", "Broken file"}, {"totalFailed", 1}}));
  Recorded r = recorded(*env.app);
  // Two entries were changed but only one statistics event goes out.
  ASSERT_EQ(r.stats.size(), 1u);
  EXPECT_EQ(r.stats[0], list[1]);  // the last matching entry
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(
      r.errors[0],
      json(
          {{"error", "Broken file"}, {"file", "b.png"}, {"path", "/in/b.png"}, {"type", "error"}, {"watcherId", "w"}}));
  // A failure is shown through events only; the desktop notice is reserved for successes.
  EXPECT_TRUE(r.notes.empty());

  // The entry is gone: the events and the notice still go out, the file stays as it was.
  write_watchers("[{\"id\":\"other\"}]");
  const std::string before = slurp(watchers_file_path());
  write(env.dir / "o.jpg", "123");
  ASSERT_FALSE(record_watch_success(env.app.get(), "w", "c.jpg", "/in/c.jpg", 10,
                                    WatchDelivery{(env.dir / "o.jpg").string(), 3}));
  record_watch_failure(env.app.get(), "w", "d.jpg", "/in/d.jpg", "x");
  r = recorded(*env.app);
  // The counts include the first failure above, because the app keeps its events. Statistics stay
  // at 1, since without an entry there is nothing to report, while the errors rise to 2.
  EXPECT_EQ(r.stats.size(), 1u);
  EXPECT_EQ(r.done.size(), 1u);
  EXPECT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(slurp(watchers_file_path()), before);
}

// A tool's message may go on for lines (its banner, its settings): the reason stands alone.
TEST(WatchRecord, AFailureIsOneLine) {
  WatcherEnv env;
  write_watchers(R"([{"id":"w"}])");
  // The message begins with a line break and indentation, and its first real line ends in a
  // carriage return. All of these have to go, not only the lines that follow.
  record_watch_failure(env.app.get(), "w", "c.mp4", "/in/c.mp4",
                       "\n  Video encoding failed: Conversion failed!\r\nffmpeg version 5.1\n  built with gcc\n");
  EXPECT_EQ(stored()[0]["lastError"], "Video encoding failed: Conversion failed!");
  // The error is stored in two places, and both must have the shortened form.
  EXPECT_EQ(stored()[0]["stats"]["lastError"], "Video encoding failed: Conversion failed!");
  Recorded r = recorded(*env.app);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0]["error"], "Video encoding failed: Conversion failed!");
  EXPECT_EQ(first_line("one"), "one");
  // Text without any line gives an empty result and not a failure.
  EXPECT_EQ(first_line(""), "");
}

// ---------------------------------------------------------------- the batch a watcher starts

TEST(WatchBatch, MarkedInTheHistoryAndNotCancelledByThePage) {
  TempDir t;
  testing::ScopedHome home(t.path());
  write(t / "a.jpg", "x");
  // Guards started and go, the two flags through which the test and the batch thread wait for each
  // other.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, go = false;
  std::vector<json> history;
  BatchHooks hooks;
  // Takes the place of the real compression and stops halfway until it is let go. The page's
  // cancel is thus certain to arrive while a job is running, without relying on timing.
  hooks.compress_image = [&](const CompressionJob& job, const std::string&, const CompressFileEnv&) {
    {
      std::unique_lock<std::mutex> l(mu);
      started = true;
      cv.notify_all();
      // Waiting gives up the mutex, which the test needs in order to see started and later to set
      // go. The condition guards against waking without cause.
      cv.wait(l, [&] { return go; });
    }
    FileCompressionResult r;
    r.outcome = FileOutcome::Encoded;
    r.compressed_file_path = job.input_path;
    r.compressed_file_size = 1;
    r.original_file_size = 1;
    return Result<FileCompressionResult>(r);
  };
  hooks.read_user = [] { return std::optional<json>(); };
  // Filled while the batch runs and read only after the join, so it needs no lock of its own.
  hooks.append_history = [&](json r) { history.push_back(std::move(r)); };
  // The first flag marks the history record as a watched batch, and the second puts the batch out
  // of reach of the page's cancel. They are set separately, and the last two checks cover one
  // each.
  hooks.recorded_as_watched = true;
  hooks.beyond_page_cancel = true;
  hooks.one_image_on_caller = true;
  // Optional because the result is only built inside the thread; it stays empty if the call never
  // returns a value.
  std::optional<Result<ordered_json>> answer;
  // Runs in its own thread because the call blocks inside the hook until go is set. It refers to
  // local variables of the test, so it must be joined before they go out of scope.
  std::thread batch([&] {
    answer.emplace(compress_images(nullptr, json::array({json{{"path", (t / "a.jpg").string()}, {"name", "a.jpg"}}}),
                                   t.path().string(), json::object(), hooks));
  });
  {
    std::unique_lock<std::mutex> l(mu);
    // The condition also covers the case where the hook has already signalled before this wait
    // begins.
    cv.wait(l, [&] { return started; });
  }
  cancel_compression(nullptr);  // the page's cancel
  {
    std::lock_guard<std::mutex> l(mu);
    // Set under the mutex so that the hook cannot check the flag, miss the change and then sleep
    // through the notification.
    go = true;
  }
  cv.notify_all();
  batch.join();
  ASSERT_TRUE(answer && answer->ok());
  // The first star opens the optional and the second the result inside it, which is allowed
  // because both were asserted just before.
  EXPECT_EQ((**answer)["success"], true);
  EXPECT_EQ((**answer)["successfulCompressionsCount"], 1);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["isWatchBatch"], true);
  // The cancel arrived during the job, yet the batch finished with its one file counted and is not
  // recorded as cancelled.
  EXPECT_EQ(history[0]["isCancelled"], false);
}

}  // namespace
}  // namespace qv
