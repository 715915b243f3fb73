// The history's read-only views: the user filter, the flat file records, the
// statistics (with today's group in zones whose clocks jump) and the batch list.
#include "commands/history/history_queries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "bridge/bridge.h"
#include "commands/video/compress_video.h"
#include "core/fs.h"
#include "services/history_store.h"
#include "services/machine_identity.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::ScopedHome;
using testing::TempDir;

// Runs the history queries on hand-written JSON batches and compares the results by value or by
// their dumped text. Two tests put a time zone in force through ScopedZone to check where the
// local day begins, and the helpers in `mixed` build histories in which one video is recorded
// twice. The direct calls pass kMachine as the machine id, which the filter lets through for every
// user. The last test instead appends to a history file in a temporary home and asks through
// dispatch_sync, so it needs the home set before anything is stored.
const std::string kMachine = "machine-1";

// Sets TZ for the scope (a POSIX rule, so no zone database is needed).
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    // Copied into a string because the pointer from getenv may not outlive the setenv that
    // follows.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ by itself, so the C library is told to read the new rule.
    tzset();
  }
  ~ScopedZone() {
    // A TZ that was not set is removed again, since an empty TZ is not the same as none.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    // Without this the zone of the finished scope could stay in force for the tests after it.
    tzset();
  }

 private:
  // Empty when TZ was not set before the scope.
  std::optional<std::string> old_;
};

// Seconds since the epoch of a UTC date and time.
long long utc(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  // Zeroed first, so the members not set below, such as tm_isdst, hold no leftover values.
  std::tm t{};
  // tm counts years from 1900 and months from 0: May 2024 becomes 124 and 4.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says, so expected times do not shift inside a
  // ScopedZone.
  return static_cast<long long>(timegm(&t));
}

// A batch is kept from a user only when its userId is a string that names someone else. The
// machine id, the exact text "anonymous", a missing id and an id of another type pass for
// everyone. Other strings are compared exactly, with no trimming or case folding, and an empty id
// counts as a real one that only the empty user matches.
TEST(HistoryQueries, UserFilter) {
  struct Case {
    const char* name;
    json batch;
    std::string user;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"same user", {{"userId", "u1"}}, "u1", true},
      {"other user", {{"userId", "u2"}}, "u1", false},
      {"machine id", {{"userId", kMachine}}, "u1", true},
      {"anonymous", {{"userId", "anonymous"}}, "u1", true},
      {"absent", json::object(), "u1", true},
      {"a number", {{"userId", 7}}, "u1", true},
      {"null", {{"userId", nullptr}}, "u1", true},
      {"case differs", {{"userId", "U1"}}, "u1", false},
      {"not trimmed", {{"userId", " u1"}}, "u1", false},
      {"Anonymous", {{"userId", "Anonymous"}}, "u1", false},
      {"empty id, empty user", {{"userId", ""}}, "", true},
      {"empty id, some user", {{"userId", ""}}, "u1", false},
      {"not an object", json(5), "u1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_belongs_to_user(c.batch, c.user, kMachine), c.passes) << c.name;
}

// Each entry of a batch's files array becomes one record, in file order. The batch's members win
// over the file's own: a.png has timestamp 5 and batchId "own" but comes out with 100 and "b1". A
// missing offline or synced turns into false, while a missing batchId, timestamp or userId turns
// into null. Values of an odd type are copied as they are, and an entry that is no object stays
// unchanged.
TEST(HistoryQueries, FlatRecordsCarryTheirBatch) {
  // The depth of the braces decides the JSON type: three around a name pair make an array holding
  // one object, two make a plain object. That is how "files not an array" gets its object.
  const std::vector<json> batches = {
      {{"batchId", "b1"},
       {"userId", "u1"},
       {"timestamp", 100},
       {"synced", true},
       {"files", {{{"name", "a.png"}, {"timestamp", 5}, {"batchId", "own"}}, "not an object"}}},
      {{"batchId", "b2"}, {"userId", "u2"}, {"files", {{{"name", "b.png"}}}}},
      {{"batchId", "empty"}, {"files", json::array()}},
      {{"batchId", "no files"}},
      {{"batchId", "files not an array"}, {"files", {{"name", "x"}}}},
      {{"files", {{{"name", "c.png"}}}}, {"offline", true}, {"synced", "odd"}, {"timestamp", "text"}},
      json(42),
  };
  const json all = compression_history(batches, std::nullopt, kMachine);
  // The dumped text also fixes which keys exist and in what order the records come.
  EXPECT_EQ(all.dump(),
            R"([{"batchId":"b1","name":"a.png","offline":false,"synced":true,"timestamp":100,"userId":"u1"},)"
            R"("not an object",)"
            R"({"batchId":"b2","name":"b.png","offline":false,"synced":false,"timestamp":null,"userId":"u2"},)"
            R"({"batchId":null,"name":"c.png","offline":true,"synced":"odd","timestamp":"text","userId":null}])");

  // u2's own batch, and the one without a user; u1's is left out.
  const json u2 = compression_history(batches, "u2", kMachine);
  // An assert, because indexing a const json array past its end is undefined.
  ASSERT_EQ(u2.size(), 2u);
  EXPECT_EQ(u2[0]["name"], "b.png");
  EXPECT_EQ(u2[1]["name"], "c.png");
  // An id that matches nothing while batches exist: everything.
  const std::vector<json> owned = {batches[0], batches[1]};
  // The fallback must give the same records as asking without a user, not merely some records.
  EXPECT_EQ(compression_history(owned, "nobody", kMachine), compression_history(owned, std::nullopt, kMachine));
  // No batches at all give an empty array, not null.
  EXPECT_EQ(compression_history({}, "u1", kMachine), json::array());
}

// Sizes are summed per group first, and savings are worked out from the sums and held at 0 or
// above. With 100 grown to 300 and 300 shrunk to 0 the total is 400 against 300, so 100 is saved,
// or 25 percent; today's group holds only the grown file and saves 0. A missing compressed size is
// taken as the original size.
TEST(HistoryQueries, Statistics) {
  // The start of the day in milliseconds. A record stamped exactly here belongs to today, one
  // stamped a millisecond earlier does not.
  const std::uint64_t today = 1'000'000;
  struct Case {
    const char* name;
    json records;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"none", json::array(),
       R"({"today":{"compressedSize":0,"files":0,"originalSize":0,"savedPercent":0.0,"savedSize":0},)"
       R"("total":{"compressedSize":0,"files":0,"originalSize":0,"savedPercent":0.0,"savedSize":0}})"},
      {"one of today, 1000 to 250",
       {{{"originalFileSize", 1000}, {"compressedFileSize", 250}, {"timestamp", today}}},
       R"({"today":{"compressedSize":250,"files":1,"originalSize":1000,"savedPercent":75.0,"savedSize":750},)"
       R"("total":{"compressedSize":250,"files":1,"originalSize":1000,"savedPercent":75.0,"savedSize":750}})"},
      {"one from yesterday",
       {{{"originalFileSize", 1000}, {"compressedFileSize", 250}, {"timestamp", today - 1}}},
       R"({"today":{"compressedSize":0,"files":0,"originalSize":0,"savedPercent":0.0,"savedSize":0},)"
       R"("total":{"compressedSize":250,"files":1,"originalSize":1000,"savedPercent":75.0,"savedSize":750}})"},
      {"no compressed size saves nothing; no timestamp is not today",
       {{{"originalFileSize", 1000}}},
       R"({"today":{"compressedSize":0,"files":0,"originalSize":0,"savedPercent":0.0,"savedSize":0},)"
       R"("total":{"compressedSize":1000,"files":1,"originalSize":1000,"savedPercent":0.0,"savedSize":0}})"},
      {"a fraction counts 0, the second key is not looked at",
       {{{"originalFileSize", 1000.5}, {"originalSize", 800}, {"compressedSize", 0}, {"timestamp", today}}},
       R"({"today":{"compressedSize":0,"files":1,"originalSize":0,"savedPercent":0.0,"savedSize":0},)"
       R"("total":{"compressedSize":0,"files":1,"originalSize":0,"savedPercent":0.0,"savedSize":0}})"},
      {"the second pair, a grown file lowers the others' savings",
       {{{"originalSize", 100}, {"compressedSize", 300}, {"timestamp", today}},
        {{"originalSize", 300}, {"compressedSize", 0}, {"timestamp", -5}}},
       R"({"today":{"compressedSize":300,"files":1,"originalSize":100,"savedPercent":0.0,"savedSize":0},)"
       R"("total":{"compressedSize":300,"files":2,"originalSize":400,"savedPercent":25.0,"savedSize":100}})"},
      {"negative sizes count as missing",
       {{{"originalFileSize", -1}, {"compressedFileSize", -1}, {"timestamp", today}}},
       R"({"today":{"compressedSize":0,"files":1,"originalSize":0,"savedPercent":0.0,"savedSize":0},)"
       R"("total":{"compressedSize":0,"files":1,"originalSize":0,"savedPercent":0.0,"savedSize":0}})"},
  };
  // Compared as text because json equality takes 0 and 0.0 as equal, while the dump also shows
  // that savedPercent stays a floating-point number and the sizes stay integers.
  for (const auto& c : cases) EXPECT_EQ(compression_stats(c.records, today).dump(), c.expected) << c.name;
}

// The result is the first instant of the local date that holds `now`, given back as UTC
// milliseconds. For the half-hour zone, 20:00 UTC is already 01:30 on 7 May, and that day began at
// 18:30 UTC on 6 May.
TEST(HistoryQueries, StartOfTheLocalDay) {
  struct Case {
    const char* name;
    const char* tz;
    long long now;       // seconds, UTC
    long long expected;  // seconds, UTC
  };
  // A zone three hours behind whose summer time starts at local midnight on the
  // first Sunday of November (2018-11-04): that day has no 00:00, it begins at 01:00.
  const char* skips_midnight = "<-03>3<-02>,M11.1.0/0,M2.3.0/0";
  // Summer time ends at 01:00 on the first Sunday of April, back to 00:00: midnight comes twice.
  const char* repeats_midnight = "<+01>-1<+02>,M10.1.0/0,M4.1.0/1";
  const std::vector<Case> cases = {
      {"UTC, midday", "UTC0", utc(2024, 5, 6, 12, 30), utc(2024, 5, 6, 0)},
      {"UTC, exactly midnight", "UTC0", utc(2024, 5, 6, 0), utc(2024, 5, 6, 0)},
      {"UTC, a second before midnight", "UTC0", utc(2024, 5, 6, 23, 59, 59), utc(2024, 5, 6, 0)},
      {"half an hour zone", "<+0530>-5:30", utc(2024, 5, 6, 20), utc(2024, 5, 6, 18, 30)},
      {"west of UTC, its date still yesterday's", "<-08>8", utc(2024, 5, 6, 3), utc(2024, 5, 5, 8)},
      {"skipped midnight: the day starts at the jump", skips_midnight, utc(2018, 11, 4, 14), utc(2018, 11, 4, 3)},
      {"the day before the jump", skips_midnight, utc(2018, 11, 3, 14), utc(2018, 11, 3, 3)},
      {"repeated midnight: the first one", repeats_midnight, utc(2024, 4, 7, 10), utc(2024, 4, 6, 22)},
  };
  for (const auto& c : cases) {
    // Lives for one case only, so each case starts from the zone the process had.
    ScopedZone zone(c.tz);
    // The extra 123 ms check that a time within a second still gives a day start on the whole
    // second.
    EXPECT_EQ(start_of_local_day_ms(c.now * 1000 + 123), static_cast<std::uint64_t>(c.expected) * 1000) << c.name;
  }
}

TEST(HistoryQueries, TodaysGroupWhenMidnightIsSkipped) {
  ScopedZone zone("<-03>3<-02>,M11.1.0/0,M2.3.0/0");
  // Batches at 01:30 (just after the jump) and at 23:30 the evening before, read at noon.
  const long long now = utc(2018, 11, 4, 14) * 1000;
  const json records = {
      {{"originalFileSize", 1000}, {"compressedFileSize", 400}, {"timestamp", utc(2018, 11, 4, 3, 30) * 1000}},
      {{"originalFileSize", 500}, {"compressedFileSize", 500}, {"timestamp", utc(2018, 11, 4, 2, 30) * 1000}}};
  const json stats = compression_stats(records, start_of_local_day_ms(now));
  // Reading midnight with the summer offset would put the day's start at 02:00 UTC and count the
  // evening batch, stamped 02:30 UTC, as well. Only the file count would show this: that batch
  // saves nothing, so savedSize is 600 either way.
  EXPECT_EQ(stats["today"]["files"], 1);
  EXPECT_EQ(stats["today"]["savedSize"], 600);
  EXPECT_EQ(stats["total"]["files"], 2);
}

// A batch is listed only if its files member is an array with something in it, which drops b3
// (empty) and b4 (a text). The user filter then works as for the flat records, so b5, under the
// machine id, is also listed for u2.
TEST(HistoryQueries, BatchHistoryKeepsBatchesWithFiles) {
  const std::vector<json> batches = {
      {{"batchId", "b1"}, {"userId", "u1"}, {"files", {{{"n", 1}}}}},
      {{"batchId", "b2"}, {"userId", "u2"}, {"files", {{{"n", 2}}}}},
      {{"batchId", "b3"}, {"userId", "u1"}, {"files", json::array()}},
      {{"batchId", "b4"}, {"userId", kMachine}, {"files", "x"}},
      {{"batchId", "b5"}, {"userId", kMachine}, {"files", {{{"n", 5}}}}},
  };
  auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& b : list) out.push_back(b["batchId"]);
    return out;
  };
  EXPECT_EQ(ids(batch_compression_history(batches, std::nullopt, kMachine)),
            (std::vector<std::string>{"b1", "b2", "b5"}));
  EXPECT_EQ(ids(batch_compression_history(batches, "u2", kMachine)), (std::vector<std::string>{"b2", "b5"}));
  // Nobody's batches among those with files: all of them.
  const std::vector<json> others = {batches[0], batches[1], batches[2]};
  // b3 has no files, so the fallback does not bring it back.
  EXPECT_EQ(ids(batch_compression_history(others, "u3", kMachine)), (std::vector<std::string>{"b1", "b2"}));
  // As stored, whole.
  EXPECT_EQ(batch_compression_history(batches, "u1", kMachine)[0], batches[0]);
}

// A video of a batch is recorded by its own job ("batch-vid-") and again in the
// batch's record; the tool server's and a watcher's videos only by their own.
namespace mixed {

// The name and the two sizes are the inputs that differ between videos; the output path follows
// from the name.
VideoCompressionResult video(const std::string& name, std::uint64_t original, std::uint64_t compressed) {
  VideoCompressionResult r;
  r.original_file_name = name;
  r.compressed_file_path = "/out/" + name;
  r.original_file_size = original;
  r.compressed_file_size = compressed;
  r.actual_output_format = "mp4";
  return r;
}

json own_record(const VideoCompressionResult& r, long long at, bool watched = false) {
  // "anonymous" belongs to every user, so the filter never removes these records and a missing one
  // was dropped as a repeat.
  return video_history_batch(r, "anonymous", at, watched);
}

json image_item(const std::string& name, std::uint64_t original, std::uint64_t compressed) {
  return {{"compressedFilePath", "/out/" + name}, {"compressedFileSize", compressed}, {"originalFileName", name},
          {"originalFileSize", original},         {"sourcePath", "/in/" + name},      {"success", true}};
}

json batch_item(const VideoCompressionResult& r) {
  // Starts from the result's own JSON form, so the file entry carries the same name and sizes as
  // the result.
  json item = r;
  item["sourcePath"] = "/in/" + r.original_file_name;
  return item;
}

// A page batch ending at `end` after `seconds`, as the batch writes it.
json batch(long long end, double seconds, json files) {
  // Totals are added up from the files, so a batch made here never disagrees with its own entries.
  std::uint64_t original = 0, compressed = 0;
  for (const json& f : files) {
    original += f["originalFileSize"].get<std::uint64_t>();
    compressed += f["compressedFileSize"].get<std::uint64_t>();
  }
  // The span of a batch is read back from its end and duration: an end of t + 6000 with 5.5
  // seconds starts at t + 500. The id comes from the end time, so batches of one history need
  // different ends.
  return {{"batchId", "batch_" + std::to_string(end)},
          {"durationSeconds", seconds},
          {"fileCount", files.size()},
          {"files", files},
          {"isWatchBatch", false},
          {"timestamp", end},
          {"totalCompressedSize", compressed},
          {"totalOriginalSize", original},
          {"totalTimeTakenSeconds", seconds},
          {"userId", "anonymous"}};
}

}  // namespace mixed

// A video's own record is dropped when the batch that ran at that time lists the same video; the
// batch stays whole. Own records from the tool server, from a watcher or from an earlier run have
// no such batch and are kept.
TEST(HistoryQueries, EachVideoOfABatchCountsOnce) {
  using namespace mixed;
  const long long t = 1760000000000;
  const auto clip = video("clip.mp4", 1000, 400), talk = video("talk.mov", 2000, 500);
  const auto server = video("server.mp4", 300, 100), watched = video("watched.mp4", 50, 10);
  const json images = json::array({image_item("a.jpg", 100, 40), image_item("b.png", 200, 50)});
  // Copies the images on each call, so the videos of one case do not leak into the next.
  auto with_videos = [&](std::vector<VideoCompressionResult> vs) {
    json files = images;
    for (const auto& v : vs) files.push_back(batch_item(v));
    return files;
  };
  struct Case {
    const char* name;
    std::vector<json> history;
    // The sizes are sums over the files that count; sessions is the number of entries left in the
    // batch list.
    std::uint64_t files, original, compressed, sessions;
  };
  // In the mixed batch the images give 300 and 90, clip 1000 and 400, talk 2000 and 500, together
  // 3300 and 990. In the last case both spans hold t + 2000, but the first batch lists only
  // images, so clip's own record stays: 1 + 2 + 3 files.
  const std::vector<Case> cases = {
      {"mixed batch",
       {own_record(clip, t + 2000), own_record(talk, t + 5000), batch(t + 6000, 5.5, with_videos({clip, talk}))},
       4,
       3300,
       990,
       1},
      {"a tool server video alone", {own_record(server, t)}, 1, 300, 100, 1},
      {"a watched video while a batch runs",
       {own_record(clip, t + 2000), own_record(watched, t + 3000, true), batch(t + 6000, 5.5, with_videos({clip}))},
       4,
       1350,
       500,
       2},
      {"all three",
       {own_record(server, t - 60000), own_record(clip, t + 2000), own_record(watched, t + 2500, true),
        own_record(talk, t + 5000), batch(t + 6000, 5.5, with_videos({clip, talk}))},
       6,
       3650,
       1100,
       3},
      // The same video run earlier by the tool server, then by a batch: two runs.
      {"the same video before the batch",
       {own_record(clip, t - 60000), own_record(clip, t + 2000), batch(t + 6000, 5.5, with_videos({clip}))},
       4,
       2300,
       890,
       2},
      // Only the first batch after a record whose span holds it can repeat it.
      {"a later batch of the same video",
       {own_record(clip, t + 2000), batch(t + 6000, 5.5, images), batch(t + 9000, 8.0, with_videos({clip}))},
       6,
       2600,
       980,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json records = compression_history(c.history, std::nullopt, kMachine);
    EXPECT_EQ(records.size(), c.files);
    // This overload takes the batches themselves and must drop the same repeats as the flat list
    // does.
    const json stats = compression_stats(c.history, std::nullopt, kMachine, 0);
    EXPECT_EQ(stats["total"]["files"], c.files);
    EXPECT_EQ(stats["total"]["originalSize"], c.original);
    EXPECT_EQ(stats["total"]["compressedSize"], c.compressed);
    EXPECT_EQ(stats, compression_stats(records, 0)) << "the same figures as over the flat records";
    const json sessions = batch_compression_history(c.history, std::string("someone"), kMachine);
    EXPECT_EQ(sessions.size(), c.sessions);
  }
}

TEST(HistoryQueries, CommandsReadTheStoredHistory) {
  TempDir home;
  ScopedHome h(home.path());
  // Read after the home is replaced, so the id is the temporary home's and matches the one the
  // commands look up.
  const std::string machine = load_or_create_machine_id();
  append_history_batch({{"batchId", "mine"}, {"userId", machine}, {"files", {{{"originalFileSize", 10}}}}});
  append_history_batch({{"batchId", "theirs"}, {"userId", "v"}, {"files", {{{"originalFileSize", 20}}}}});
  // Taken after both appends, to be compared byte for byte once all commands have run.
  const std::string before = read_file(history_file_path()).value();

  // "u" owns nothing here but still gets the batch stored under the machine id; "theirs" names
  // another user and is left out.
  auto history = dispatch_sync(nullptr, "get_compression_history", {{"userId", "u"}});
  ASSERT_TRUE(history.ok()) << history.error();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0]["batchId"], "mine");
  // A null userId means no filter, the same as leaving it out.
  auto all = dispatch_sync(nullptr, "get_compression_history", {{"userId", nullptr}});
  EXPECT_EQ(all->size(), 2u);
  auto stats = dispatch_sync(nullptr, "get_compression_stats", json::object());
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["total"]["originalSize"], 30);
  EXPECT_EQ((*stats)["today"]["files"], 2);  // appended just now
  auto batches = dispatch_sync(nullptr, "get_batch_compression_history", {{"userId", "v"}});
  ASSERT_EQ(batches->size(), 2u);
  // The batch was appended without this member; the store added it.
  EXPECT_EQ((*batches)[1]["synced"], false);

  // A userId of the wrong type is refused with an error, not treated as absent.
  auto bad = dispatch_sync(nullptr, "get_compression_stats", {{"userId", 5}});
  ASSERT_FALSE(bad.ok());
  // rfind from position 0 checks only the start of the message, leaving its ending free.
  EXPECT_EQ(bad.error().rfind("invalid args `userId` for command `get_compression_stats`", 0), 0u) << bad.error();
  // Reading never writes.
  EXPECT_EQ(read_file(history_file_path()).value(), before);
}

}  // namespace
}  // namespace qv
