// The batch command with its per-file work replaced: entries, routing, pool
// sizing, mirroring, events, the answer, the history record and cancellation.
#include "commands/compression/compress_images.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "commands/compression/batch_pool.h"
#include "commands/compression/job_estimate.h"
#include "core/cpus.h"
#include "core/fs.h"
#include "core/runtime.h"
#include "core/subprocess.h"
#include "unit/codecs_test_util.h"
#include "unit/support/fake_app.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

// The largest OpenMP team asked for since the last reset: this stands in for libgomp's entry
// point (which it calls), so the quantiser's real thread count is seen.
std::atomic<unsigned> widest_team{0};

// Defined with C linkage in the test program so that calls to a shared libgomp's entry point of
// this name bind here first. It records the team size, then hands the same arguments on, so
// parallel regions still run as they would have.
extern "C" void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads, unsigned flags) {
  using Fn = void (*)(void (*)(void*), void*, unsigned, unsigned);
  // RTLD_NEXT asks for the next definition after this one in the search order; a plain lookup
  // would find this very function and recurse without end. The static is set up once, and C++
  // makes that safe when several threads arrive together.
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "GOMP_parallel"));
  // Zero means that the parallel region named no thread count. The runtime then chooses, and
  // omp_get_max_threads() is the upper bound of what it may choose for the calling thread.
  const unsigned team = num_threads ? num_threads : static_cast<unsigned>(omp_get_max_threads());
  // Lock-free maximum: a failed exchange reloads w, and the loop ends once the stored value is at
  // least team. With 2 stored and teams of 4 and 3 racing, 4 is left whichever comes first.
  for (unsigned w = widest_team.load(); team > w && !widest_team.compare_exchange_weak(w, team);) {}
  // The original num_threads goes on, not team, so a zero still leaves the choice to the runtime
  // and measuring changes nothing.
  real(fn, data, num_threads, flags);
}

namespace qv {
namespace {

using testing::FakeApp;
using testing::TempDir;
using namespace std::chrono_literals;

// Builds the canned answer of an image job. A reason turns the outcome into NotKept whether or not
// skipped is set, so result_for("a", 10, 5, false, "r1") is a counted success that still carries a
// reason. The fixed 7 ms and "jpeg" come back in the expected "Done" payloads.
FileCompressionResult result_for(const std::string& name, std::uint64_t orig, std::uint64_t comp, bool skipped = false,
                                 const std::string& reason = "") {
  FileCompressionResult r;
  r.outcome = reason.empty() ? FileOutcome::Encoded : FileOutcome::NotKept;  // NotKept writes its reason
  r.original_file_name = name;
  r.compressed_file_path = "/out/" + name;
  r.original_file_size = orig;
  r.compressed_file_size = comp;
  r.duration_ms = 7;
  r.skipped = skipped;
  r.actual_output_format = "jpeg";
  r.reason = reason;
  return r;
}

// Leaves "size" out when none is given instead of writing null. The cancellation tests pass sizes
// because the records of files that never ran take their byte counts from the entry.
json entry(const std::string& path, const std::string& name, std::optional<std::uint64_t> size = std::nullopt) {
  json e = {{"path", path}, {"name", name}};
  if (size) e["size"] = *size;
  return e;
}

// Hooks that answer canned outcomes and record what the batch handed over.
struct Recorder {
  // Guards the job lists and the lookups, which run on pool threads. The other hooks write
  // history, uploads and pool without it, so tests read those after the batch has answered and
  // wait_finished() has returned.
  std::mutex mu;
  // Keyed by display name, not by path: two entries that share a name get the same canned answer.
  std::map<std::string, Result<FileCompressionResult>> outcomes;  // image jobs, by name
  std::map<std::string, VideoJobAnswer> video_outcomes;           // video jobs, by name
  std::vector<CompressionJob> images, videos;
  std::vector<json> history;
  int uploads = 0;
  unsigned pool = 0;
  // A promise can be fulfilled once and gives out its future once, so a Recorder serves one batch
  // and one wait_finished(). A test that runs a second batch needs a second Recorder.
  std::promise<void> finished;
  // Left empty, the history record is written for "anonymous", as the accounting table checks.
  std::optional<json> user;

  // Every callback set here captures this Recorder by pointer, so it must outlive the pool's
  // threads, which can still be ending after the command has answered. Hence the wait_finished()
  // before a test lets it go. The default of one hardware thread gives one worker and so a
  // predictable job order.
  BatchHooks hooks(unsigned hw = 1) {
    BatchHooks h;
    h.hardware_threads = hw;
    h.compress_image = [this](const CompressionJob& job, const std::string&, const CompressFileEnv&) {
      std::lock_guard<std::mutex> l(mu);
      images.push_back(job);
      auto it = outcomes.find(job.name);
      // An image without a canned outcome succeeds, going from 100 to 50 bytes, so a test sets up
      // just the names whose answer matters to it.
      return it == outcomes.end() ? Result<FileCompressionResult>(result_for(job.name, 100, 50)) : it->second;
    };
    h.compress_video = [this](AppHandle*, const CompressionJob& job, const std::string&, const VideoJobEnv&) {
      std::lock_guard<std::mutex> l(mu);
      videos.push_back(job);
      auto it = video_outcomes.find(job.name);
      // A video without a canned outcome is rejected, the reverse of the image default: a test
      // that lists videos and sets nothing up must expect them among the failures.
      return it == video_outcomes.end() ? video_job_rejected(make_error("FFmpeg could not be started")) : it->second;
    };
    h.read_user = [this] { return user; };
    h.append_history = [this](json r) { history.push_back(std::move(r)); };
    h.start_upload = [this] { ++uploads; };
    h.on_pool_size = [this](unsigned p) { pool = p; };
    h.on_jobs_finished = [this] { finished.set_value(); };
    return h;
  }
  // The assertion leaves this method, not the calling test, so a timeout is recorded as a failure
  // and the test goes on. The bound keeps a stuck pool from hanging the whole run.
  void wait_finished() { ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready); }
};

using qv::testing::self_exe;

// Copies the payloads gathered so far, in order. It does not follow later events, so a loop that
// waits for one has to call it again.
std::vector<json> progress(FakeApp& app) {
  std::vector<json> out;
  for (auto& e : app.events_named("compression-progress")) out.push_back(e.second);
  return out;
}

using qv::testing::keys_of;

// The largest known length decides, not the sum: 100 MiB and 40 MiB total more than 120 MiB and
// still get 2 workers, where a single 120 MiB file gets 1. Small files use the hardware count, 6
// for 6 but at most 8 for 16; a count of 0 falls back to 4, and unknown lengths or an empty list
// do not shrink the pool.
TEST(BatchPool, Sizing) {
  using L = std::vector<std::optional<std::uint64_t>>;
  struct Case {
    L lengths;
    unsigned hw, expected;
  };
  const std::uint64_t MiB = 1048576;
  const std::vector<Case> cases = {
      {{120 * MiB, 1000, 2000}, 8, 1},
      {{100 * MiB, 40 * MiB}, 8, 2},
      {{100 * MiB}, 8, 2},
      {{30 * MiB, 1000}, 6, 6},
      {{1000}, 16, 8},
      {{1000}, 0, 4},
      {{std::nullopt, 1000}, 3, 3},
      {{}, 2, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(pool_size_for(c.lengths, c.hw), c.expected);
}

// A helper process started under a narrower affinity mask: it prints the pool its batch starts.
TEST(BatchPoolChild, PrintsThePoolSize) {
  // In an ordinary run this test skips itself. The parent test below sets the variable when it
  // starts this same program again under taskset.
  if (!std::getenv("QV_POOL_CHILD")) GTEST_SKIP();
  Recorder rec;
  json files = json::array();
  for (int i = 0; i < 12; ++i) files.push_back(entry("/in/p" + std::to_string(i) + ".jpg", "p.jpg"));
  // A hardware count of 0 makes the batch find the number of CPUs itself, which is what the parent
  // wants to see. A null app is accepted here: the batch runs without anyone to send events to.
  ASSERT_TRUE(compress_images(nullptr, files, "", json::object(), rec.hooks(0)).ok());
  rec.wait_finished();
  // The parent searches for this exact line, so its wording and the closing newline have to match
  // the string built there.
  std::printf("usable %u pool %u\n", usable_cpus(), rec.pool);
}

// An affinity mask is inherited across exec, so the check starts this program again under taskset
// with fewer CPUs and reads the pool size from its output. The test's own process keeps its mask.
TEST(BatchPool, StartsAsManyWorkersAsTheAffinityMaskHasCpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU: no narrower mask to run under";
  // With a quota of 2 CPUs on an 8-CPU mask, usable_cpus() is already 2, and a mask of 3 CPUs
  // would not yield the 3 workers expected below.
  if (usable_cpus() < cpus.size()) GTEST_SKIP() << "a CPU quota already bounds the pool below the mask";
  // The second size is at most 3 and at least one below the full mask, so it is a real narrowing
  // and stays under the pool's cap of 8. With 8 CPUs the sizes are 1 and 3; with 2 CPUs both are 1
  // and the same check runs twice.
  for (const std::size_t k : {std::size_t{1}, std::min<std::size_t>(3, cpus.size() - 1)}) {
    std::string list;
    // Uses CPU numbers from this process's own mask, such as "4,5,6". Counting up from 0 could
    // name CPUs it may not run on.
    for (std::size_t i = 0; i < k; ++i) list.append(i ? "," : "").append(std::to_string(cpus[i]));
    ProcessOptions po;
    po.extra_env = {"QV_POOL_CHILD=1"};
    auto r = run_process({"taskset", "-c", list, self_exe(), "--gtest_filter=BatchPoolChild.PrintsThePoolSize"}, po);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->success()) << r->out << r->err;
    // The newline belongs to the match: without it, "pool 1" would also be found in "pool 12".
    const std::string want = "usable " + std::to_string(k) + " pool " + std::to_string(k) + "\n";
    EXPECT_NE(r->out.find(want), std::string::npos) << "under taskset -c " << list << ":\n" << r->out;
  }
}

TEST(BatchPool, CpuQuotaInWholeCpus) {
  struct Case {
    const char* cpu_max;
    std::optional<unsigned> cpus;
  };
  for (const Case& c : std::vector<Case>{{"max 100000", std::nullopt},
                                         {"max", std::nullopt},
                                         {"200000 100000", 2u},
                                         {"150000 100000", 2u},
                                         {"50000 100000", 1u},
                                         {"1000 100000", 1u},
                                         {"400000", 4u},  // the period defaults to 100 ms
                                         {"", std::nullopt},
                                         {"-1 100000", std::nullopt},
                                         {"12x 100000", std::nullopt}})
    EXPECT_EQ(cpus_of_cpu_max(c.cpu_max), c.cpus) << '"' << c.cpu_max << '"';
  // The same rule for the form that holds quota and period as two separate numbers, where -1
  // stands for no quota. 250000 / 100000 is 2.5 and gives 3, and a period of 0 answers no limit
  // instead of being divided by.
  EXPECT_EQ(cpus_of_cfs_quota(-1, 100000), std::nullopt);
  EXPECT_EQ(cpus_of_cfs_quota(300000, 100000), 3u);
  EXPECT_EQ(cpus_of_cfs_quota(250000, 100000), 3u);
  EXPECT_EQ(cpus_of_cfs_quota(20000, 100000), 1u);
  EXPECT_EQ(cpus_of_cfs_quota(100000, 0), std::nullopt);
}

TEST(BatchMirroring, MirrorsOnceSkipsLinksAndOutputInsideSource) {
  TempDir t;
  fs::create_directories(t / "src/a/deep");
  fs::create_directories(t / "src/b");
  std::ofstream(t / "src/a/notes.txt") << "n";
  std::ofstream(t / "src/a/pic.jpg") << "j";
  // The link leads back to its own grandparent, so a mirror that followed it would descend through
  // b/loop/b/loop without end.
  fs::create_directory_symlink(t / "src", t / "src/b/loop");
  // The output folder lies inside the tree being mirrored. Unless the walk leaves it out, the copy
  // would start to copy itself into out/out.
  fs::path out = t / "src/out";
  Recorder rec;
  FakeApp app;
  json files =
      json::array({json{{"path", (t / "src/a/pic.jpg").string()}, {"name", "pic.jpg"}, {"relativePath", "a/pic.jpg"}},
                   json{{"path", (t / "src/b/q.jpg").string()}, {"name", "q.jpg"}, {"relativePath", "b/q.jpg"}}});
  auto r = compress_images(&app, files, out.string(), json::object(), rec.hooks());
  ASSERT_TRUE(r.ok());
  rec.wait_finished();
  // An empty folder is mirrored too: nothing in a/deep would cause it to be made otherwise.
  EXPECT_TRUE(fs::is_directory(out / "a/deep"));
  EXPECT_TRUE(fs::is_regular_file(out / "a/notes.txt"));
  // The canned hook writes no file, so an a/pic.jpg here could have come from the mirroring alone.
  // Files that are in the batch are left to their jobs; the others, such as notes.txt, are copied.
  EXPECT_FALSE(fs::exists(out / "a/pic.jpg"));
  EXPECT_FALSE(fs::exists(out / "b/loop"));
  EXPECT_FALSE(fs::exists(out / "out"));

  // In place: nothing mirrored, the folder is still made.
  TempDir t2;
  fs::create_directories(t2 / "src/a/deep");
  Recorder rec2;
  json f2 =
      json::array({json{{"path", (t2 / "src/a/p.jpg").string()}, {"name", "p.jpg"}, {"relativePath", "a/p.jpg"}}});
  ASSERT_TRUE(compress_images(&app, f2, (t2 / "o").string(), json{{"outputMode", "inplace"}}, rec2.hooks()).ok());
  rec2.wait_finished();
  EXPECT_TRUE(fs::is_directory(t2 / "o"));
  // The source tree holds a/deep, which the first half of the test would have found in the output.
  // In place, the results go back to the sources, so no copy of the tree is wanted.
  EXPECT_FALSE(fs::exists(t2 / "o/a"));
}

// A video is recognised by the extension of its path or of its name, in any case: "clip.MP4"
// matches by path, "/in/blob" by its name "movie.mov". What is not a video goes to the image hook,
// even notes.txt, which is left for that step to judge.
TEST(BatchRouting, VideosByPathOrNameAndOverrides) {
  Recorder rec;
  FakeApp app;
  json files = json::array(
      {entry("/in/clip.MP4", "clip.MP4"), entry("/in/blob", "movie.mov"), entry("/in/notes.txt", "notes.txt"),
       json{{"path", "/in/a.jpg"}, {"name", "a.jpg"}, {"overrides", {{"quality", 40}}}}, entry("/in/b.jpg", "b.jpg")});
  auto r = compress_images(&app, files, "", json{{"quality", 70}}, rec.hooks());
  ASSERT_TRUE(r.ok());
  rec.wait_finished();
  ASSERT_EQ(rec.videos.size(), 2u);
  EXPECT_EQ(rec.videos[0].name, "clip.MP4");
  EXPECT_EQ(rec.videos[1].name, "movie.mov");
  ASSERT_EQ(rec.images.size(), 3u);
  std::map<std::string, CompressionOptions> opts;
  for (auto& j : rec.images) opts[j.name] = j.options;
  EXPECT_TRUE(opts.count("notes.txt"));
  // An entry's own "overrides" win over the batch's options, so this file gets 40, while its
  // neighbour without overrides keeps the batch's 70.
  EXPECT_EQ(opts["a.jpg"].quality, 40u);
  EXPECT_EQ(opts["b.jpg"].quality, 70u);
  EXPECT_EQ((*r)["failedCompressionsCount"], 2);  // the videos
}

// An empty list is a success and leaves no trace: no batch id, no event, no history record, and
// the output folder is not even created.
TEST(BatchResult, EmptyBatch) {
  Recorder rec;
  FakeApp app;
  TempDir t;
  auto r = compress_images(&app, json::array(), (t / "never").string(), json::object(), rec.hooks());
  ASSERT_TRUE(r.ok());
  // Comparing the dumped text fixes the key order and the number types as well: the percentage and
  // the seconds have to stay 0.0, not 0.
  EXPECT_EQ(
      r->dump(),
      R"({"success":true,"message":null,"totalOriginalSize":0,"totalCompressedSize":0,"totalSavingsPercentage":0.0,)"
      R"("totalTimeTakenSeconds":0.0,"totalFilesCount":0,"successfulCompressionsCount":0,"failedCompressionsCount":0,"results":[]})");
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(rec.history.empty());
  EXPECT_FALSE(fs::exists(t / "never"));
}

TEST(BatchResult, ThreeSuccessesEventsAnswerAndHistory) {
  Recorder rec;
  rec.outcomes.emplace("a.jpg", result_for("a.jpg", 1000, 500));
  rec.outcomes.emplace("b.jpg", result_for("b.jpg", 2000, 1000));
  rec.outcomes.emplace("c.jpg", result_for("c.jpg", 3000, 1500));
  // Both keys are present and differ on purpose: the history has to take "id", so "u-1" is
  // expected and "other" must not appear.
  rec.user = json{{"id", "u-1"}, {"userId", "other"}};
  FakeApp app;
  json files = json::array({entry("/in/a.jpg", "a.jpg"), entry("/in/b.jpg", "b.jpg"), entry("/in/c.jpg", "c.jpg")});
  auto r = compress_images(&app, files, "", json::object(), rec.hooks(1));
  ASSERT_TRUE(r.ok());
  rec.wait_finished();

  EXPECT_EQ(keys_of(*r),
            (std::vector<std::string>{"success", "batchId", "message", "totalOriginalSize", "totalCompressedSize",
                                      "totalSavingsPercentage", "totalTimeTakenSeconds", "totalFilesCount",
                                      "successfulCompressionsCount", "failedCompressionsCount", "results"}));
  EXPECT_EQ((*r)["success"], true);
  EXPECT_TRUE((*r)["message"].is_null());
  EXPECT_EQ((*r)["totalOriginalSize"], 6000);
  EXPECT_EQ((*r)["totalCompressedSize"], 3000);
  // Half of 6000 bytes is saved. The dump shows that the value stays a floating-point number,
  // which a comparison with 50 would not notice.
  EXPECT_EQ((*r)["totalSavingsPercentage"].dump(), "50.0");
  EXPECT_EQ((*r)["totalFilesCount"], 3);
  EXPECT_EQ((*r)["successfulCompressionsCount"], 3);
  EXPECT_EQ((*r)["results"].size(), 3u);
  EXPECT_EQ((*r)["batchId"].get<std::string>().rfind("batch_", 0), 0u);

  auto ev = progress(app);
  // Three files give a "processing" and a "Done" each, and the closing "complete" is the seventh
  // event.
  ASSERT_EQ(ev.size(), 7u);
  // "processing" of a file comes before its "Done" (it may fall between the "Done" of others);
  // the "Done" payloads come in arrival order with completed 1, 2, 3.
  std::vector<json> done;
  for (size_t k = 0; k < 6; ++k) {
    if (ev[k]["status"] == "Done") {
      bool announced = false;
      // Looks back through the earlier events for this file's announcement. Whole objects are
      // compared, so a "processing" payload with an extra or missing key would not count.
      for (size_t j = 0; j < k; ++j)
        announced |= ev[j] == json{{"originalFileName", ev[k]["originalFileName"]},
                                   {"sourcePath", ev[k]["sourcePath"]},
                                   {"status", "processing"}};
      EXPECT_TRUE(announced) << ev[k];
      done.push_back(ev[k]);
    }
  }
  ASSERT_EQ(done.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    std::string name = std::string(1, static_cast<char>('a' + i)) + ".jpg";  // one pool thread: in order
    // The dumps are compared so that a new key, a missing one or a changed number type fails. For
    // i = 1 the payload is b.jpg with completed 2 and 1000 bytes.
    EXPECT_EQ(done[i].dump(), json({{"actualOutputFormat", "jpeg"},
                                    {"completed", i + 1},
                                    {"compressedFilePath", "/out/" + name},
                                    {"compressedFileSize", (i + 1) * 500},
                                    {"durationMs", 7},
                                    {"originalFileName", name},
                                    {"percent", 100},
                                    {"reason", ""},
                                    {"skipped", false},
                                    {"sourcePath", "/in/" + name},
                                    {"status", "Done"},
                                    {"total", 3}})
                                  .dump());
  }
  EXPECT_EQ(ev[6].dump(),
            R"({"completed":3,"current":3,"failed":0,"percent":100.0,"progress":100.0,"status":"complete","total":3})");

  ASSERT_EQ(rec.history.size(), 1u);
  const json& h = rec.history[0];
  // The history record is a plain json object, whose keys iterate in alphabetical order, unlike
  // the answer, which keeps the order in which its keys were written.
  std::vector<std::string> hk;
  for (auto it = h.begin(); it != h.end(); ++it) hk.push_back(it.key());
  EXPECT_EQ(hk, (std::vector<std::string>{"averageCompressionRatio",
                                          "batchId",
                                          "durationSeconds",
                                          "failedCount",
                                          "fileCount",
                                          "files",
                                          "isCancelled",
                                          "isWatchBatch",
                                          "osInfo",
                                          "reasons",
                                          "savingsPercentage",
                                          "skippedCount",
                                          "status",
                                          "successCount",
                                          "timestamp",
                                          "totalCompressedSize",
                                          "totalOriginalSize",
                                          "totalSavedBytes",
                                          "totalTimeTakenSeconds",
                                          "userId"}));
  EXPECT_EQ(h["batchId"], (*r)["batchId"].get<std::string>());
  EXPECT_EQ(h["userId"], "u-1");
  EXPECT_EQ(h["status"], "completed");
  EXPECT_EQ(h["totalSavedBytes"], 3000);
  EXPECT_EQ(h["savingsPercentage"], 50.0);
  // Each of the three files shrinks by half, so the average of the files and the saving of the
  // whole batch meet at 50 here.
  EXPECT_EQ(h["averageCompressionRatio"], 50.0);
  EXPECT_EQ(h["isCancelled"], false);
  EXPECT_EQ(h["isWatchBatch"], false);
  EXPECT_EQ(h["reasons"], json::array());
  EXPECT_EQ(h["files"].size(), 3u);
  EXPECT_EQ(h["durationSeconds"], h["totalTimeTakenSeconds"]);
  // One upload is started for the batch as a whole, not one per file.
  EXPECT_EQ(rec.uploads, 1);
}

// A file delivered over the user's target size is a success that says so: in its payload, its
// result, the batch's count and the history's reasons; a file that met its target says nothing.
TEST(BatchResult, AMissedTargetSizeIsCountedAndSaid) {
  Recorder rec;
  const std::string why = "Target size of 50 KB could not be reached: the smallest result is 61.2 KB at 100 × 75.";
  FileCompressionResult over = result_for("over.jpg", 900000, 62669);
  // Marked before its dimensions are known, the result gets the short sentence; marked again with
  // them, the reason is replaced, not extended. 62669 / 1024 gives the 61.2 KB and 51200 / 1024
  // the 50 KB of the text.
  mark_target_size(over, 51200);
  ASSERT_EQ(over.reason, "Target size of 50 KB could not be reached: the smallest result is 61.2 KB.");
  over.dimensions_after = {100, 75, "jpeg"};
  mark_target_size(over, 51200);
  ASSERT_EQ(over.reason, why);
  // Exactly as large as the target: the limit is inclusive, so 51200 of 51200 bytes counts as met.
  FileCompressionResult met = result_for("met.jpg", 900000, 51200);
  mark_target_size(met, 51200);
  ASSERT_FALSE(met.target_size_missed);
  rec.outcomes.emplace("over.jpg", over);
  rec.outcomes.emplace("met.jpg", met);
  FakeApp app;
  json files = json::array({entry("/in/over.jpg", "over.jpg"), entry("/in/met.jpg", "met.jpg")});
  auto r = compress_images(&app, files, "", json::object(), rec.hooks(1));
  ASSERT_TRUE(r.ok());
  rec.wait_finished();

  // "targetSizeMissedCount" stands before "results" and is present because a file missed its
  // target; the answer of three plain successes above has no such key.
  EXPECT_EQ(keys_of(*r),
            (std::vector<std::string>{"success", "batchId", "message", "totalOriginalSize", "totalCompressedSize",
                                      "totalSavingsPercentage", "totalTimeTakenSeconds", "totalFilesCount",
                                      "successfulCompressionsCount", "failedCompressionsCount", "targetSizeMissedCount",
                                      "results"}));
  // A missed target is still a success: both files are counted, and the miss is told beside that
  // count, not taken from it.
  EXPECT_EQ((*r)["successfulCompressionsCount"], 2);
  EXPECT_EQ((*r)["failedCompressionsCount"], 0);
  EXPECT_EQ((*r)["targetSizeMissedCount"], 1);
  ASSERT_EQ((*r)["results"].size(), 2u);
  EXPECT_EQ((*r)["results"][0]["targetSizeMissed"], true);
  EXPECT_EQ((*r)["results"][0]["reason"], why);
  EXPECT_EQ((*r)["results"][0]["success"], true);
  // A file that met its target leaves both keys out of its result. Its "Done" payload differs:
  // there "reason" is present and empty.
  EXPECT_FALSE((*r)["results"][1].contains("targetSizeMissed"));
  EXPECT_FALSE((*r)["results"][1].contains("reason"));

  std::map<std::string, json> done;
  for (auto& e : progress(app))
    if (e["status"] == "Done") done[e["originalFileName"].get<std::string>()] = e;
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done["over.jpg"]["targetSizeMissed"], true);
  EXPECT_EQ(done["over.jpg"]["reason"], why);
  EXPECT_FALSE(done["met.jpg"].contains("targetSizeMissed"));
  EXPECT_EQ(done["met.jpg"]["reason"], "");

  ASSERT_EQ(rec.history.size(), 1u);
  EXPECT_EQ(rec.history[0]["reasons"], json::array({why}));
}

// Two queued files of one name from two folders: every payload and result names its own source, so
// the page can keep their statuses, sizes and outputs apart.
TEST(BatchResult, SameNamesCarryTheirSourcePaths) {
  Recorder rec;
  rec.outcomes.emplace("b.png", make_error("Unsupported"));
  FakeApp app;
  json files = json::array({entry("/x/a.jpg", "a.jpg"), entry("/y/a.jpg", "a.jpg"), entry("/x/b.png", "b.png")});
  auto r = compress_images(&app, files, "", json::object(), rec.hooks(1));
  ASSERT_TRUE(r.ok());
  rec.wait_finished();
  // A multiset, because a set would hide an event sent twice. The order is left out of the
  // comparison.
  std::multiset<std::pair<std::string, std::string>> seen;  // status, source
  // The closing "complete" event names no file and is passed over.
  for (auto& e : progress(app))
    if (e.contains("originalFileName"))
      seen.insert({e["status"].get<std::string>(), e["sourcePath"].get<std::string>()});
  EXPECT_EQ(seen, (std::multiset<std::pair<std::string, std::string>>{{"processing", "/x/a.jpg"},
                                                                      {"processing", "/y/a.jpg"},
                                                                      {"processing", "/x/b.png"},
                                                                      {"Done", "/x/a.jpg"},
                                                                      {"Done", "/y/a.jpg"},
                                                                      {"error", "/x/b.png"}}));
  std::vector<std::string> sources;
  for (const auto& res : (*r)["results"]) sources.push_back(res["sourcePath"]);
  EXPECT_EQ(sources, (std::vector<std::string>{"/x/a.jpg", "/y/a.jpg", "/x/b.png"}));  // one pool thread
  // The history keeps the source path too, so the two a.jpg of the record can be told apart by
  // more than their position.
  EXPECT_EQ(rec.history[0]["files"][1]["sourcePath"], "/y/a.jpg");
}

// What a job of the table answers: an image's result, or a video's (which may say it failed).
using Outcome = std::variant<Result<FileCompressionResult>, VideoJobAnswer>;
// The alternative is chosen by position, 0 for an image and 1 for a video. The accounting table
// reads that index back to decide which hook answers and which extension the file gets.
Outcome image_outcome(FileCompressionResult r) { return Outcome(std::in_place_index<0>, std::move(r)); }
Outcome video_outcome(VideoJobAnswer a) { return Outcome(std::in_place_index<1>, std::move(a)); }
Outcome video_outcome(VideoCompressionResult r) {
  return video_outcome(VideoJobAnswer(VideoFileOutcome(std::move(r))));
}
// A video job that could not be taken up at all.
Outcome rejected_video(std::string text) { return video_outcome(video_job_rejected(make_error(text))); }

// The typed run behind the answer: each file's status, what it delivered or why it failed,
// and the kind a watcher decides on.
TEST(BatchRun, EachFileAnswersOneTypedOutcome) {
  Recorder rec;
  rec.outcomes.emplace("a.jpg", result_for("a.jpg", 100, 40));
  rec.outcomes.emplace("b.jpg", result_for("b.jpg", 100, 100, true, "Already optimal"));
  rec.outcomes.emplace("c.jpg", make_error("Cut short", ErrorKind::IncompleteSource));
  // The text is empty on purpose: the video ran and failed without saying why. e.mp4 is given no
  // outcome, so the recorder rejects it, which makes the other kind of video failure.
  rec.video_outcomes.emplace("d.mp4", video_file_failed(make_error("")));
  const std::vector<FileEntry> entries = {
      read_file_entry(entry("/in/a.jpg", "a.jpg")), read_file_entry(entry("/in/b.jpg", "b.jpg")),
      read_file_entry(entry("/in/c.jpg", "c.jpg")), read_file_entry(entry("/in/d.mp4", "d.mp4")),
      read_file_entry(entry("/in/e.mp4", "e.mp4"))};
  // Calls the step below compress_images, which answers with typed values instead of JSON. There
  // is no app, so what is checked here does not depend on events.
  auto run = run_batch(nullptr, entries, "", json::object(), rec.hooks(1));
  // The pool's thread may still be ending after the last outcome; it calls the recorder's hook.
  rec.wait_finished();
  ASSERT_TRUE(run.ok());
  const BatchOutcome& o = *run;
  EXPECT_EQ(o.file_count, 5u);
  EXPECT_FALSE(o.cancelled);
  // The file kept unchanged counts as succeeded and as skipped at once, so succeeded, skipped and
  // failed do not add up to the file count: 2 + 3 is already 5.
  EXPECT_EQ(o.succeeded, 2u);
  EXPECT_EQ(o.skipped, 1u);
  EXPECT_EQ(o.failed, 3u);
  // Failed files add nothing to either total: the originals are 100 + 100, the results 40 + 100
  // for the file kept at its size.
  EXPECT_EQ(o.original_size, 200u);
  EXPECT_EQ(o.compressed_size, 140u);
  // One row per entry, in list order. The kind has a value for successes as well: it stays at the
  // default Failed, so it says something about a file only when the status is Failed.
  struct Want {
    BatchFileStatus status;
    std::string output, error;
    ErrorKind kind;
    bool video_result;
  } want[] = {
      {BatchFileStatus::Succeeded, "/out/a.jpg", "", ErrorKind::Failed, false},
      {BatchFileStatus::KeptUnchanged, "/out/b.jpg", "", ErrorKind::Failed, false},
      {BatchFileStatus::Failed, "", "Cut short", ErrorKind::IncompleteSource, false},
      {BatchFileStatus::Failed, "", "", ErrorKind::Failed, true},  // a failed video's own record
      {BatchFileStatus::Failed, "", "FFmpeg could not be started", ErrorKind::Failed, false},
  };
  ASSERT_EQ(o.files.size(), 5u);
  for (std::size_t i = 0; i < o.files.size(); ++i) {
    const BatchFileOutcome& f = o.files[i];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.index, i);
    EXPECT_EQ(f.source_path, entries[i].path);
    EXPECT_EQ(f.status, want[i].status);
    // Ties the two together: a file is delivered exactly when it has an output path, and that
    // includes one kept unchanged.
    EXPECT_EQ(f.delivered(), !want[i].output.empty());
    EXPECT_EQ(f.output_path(), want[i].output);
    EXPECT_EQ(f.error, want[i].error);
    EXPECT_EQ(f.error_kind, want[i].kind);
    // Tells the two video failures apart: d.mp4 ran and left its own failure record, while the
    // rejected e.mp4 has just an error text.
    EXPECT_EQ(std::holds_alternative<VideoFailureRecord>(f.result), want[i].video_result);
  }
  EXPECT_EQ(o.files[1].reason(), "Already optimal");
  ASSERT_EQ(rec.history.size(), 1u);
  EXPECT_EQ(rec.history[0]["files"], json(o.files)) << "the record stores the entries the page gets";
}

TEST(BatchResult, StatusAndAccountingTable) {
  struct Case {
    const char* name;
    std::vector<Outcome> outcomes;
    std::string status;
    std::uint64_t original, compressed, failed;
    std::vector<std::string> errors;  // errorMessage of the "error" payloads
    std::vector<std::string> reasons;
  };
  VideoCompressionResult clip;
  clip.original_file_name = "f0.mp4";
  clip.compressed_file_path = "/out/f0.mp4";
  clip.original_file_size = 1000;
  clip.compressed_file_size = 400;
  clip.saved_percentage = 60.0;
  clip.duration_ms = 5;
  clip.actual_output_format = "mp4";
  // Without a text the "error" event falls back to "Compression failed", but the history gets no
  // reason from it. That is why the first case expects three errors and two reasons.
  const auto bare_fail = video_file_failed(make_error(""));
  const auto fail_with_text = video_file_failed(make_error("Boom"));
  const std::vector<Case> cases = {
      {"all fail",
       {rejected_video("Cannot read input file a: x"), video_outcome(bare_fail), video_outcome(fail_with_text)},
       "failed",
       0,
       0,
       3,
       {"Cannot read input file a: x", "Compression failed", "Boom"},
       {"Cannot read input file a: x", "Boom"}},
      {"all kept unchanged",
       {image_outcome(result_for("a", 10, 10, true, "R1")), image_outcome(result_for("b", 20, 20, true, "R1"))},
       "skipped",
       30,
       30,
       0,
       {},
       {"R1"}},
      {"a video", {video_outcome(clip)}, "completed", 1000, 400, 0, {}, {}},
      {"one third", {image_outcome(result_for("a", 3, 2))}, "completed", 3, 2, 0, {}, {}},
      {"six reasons",
       {image_outcome(result_for("a", 10, 5, false, "r1")), image_outcome(result_for("b", 10, 5, false, "r2")),
        image_outcome(result_for("c", 10, 5, false, "r3")), image_outcome(result_for("d", 10, 5, false, "r4")),
        image_outcome(result_for("e", 10, 5, false, "r5")), image_outcome(result_for("f", 10, 5, false, "r6"))},
       "completed",
       60,
       30,
       0,
       {},
       {"r1", "r2", "r3", "r4", "r5"}},
  };
  // The remaining rows fix how reasons are gathered: the same text from two files is listed once,
  // and of six different ones the first five are kept. A batch in which every file was kept
  // unchanged has the status "skipped", not "completed".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    json files = json::array();
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      const bool is_video = c.outcomes[i].index() == 1;
      // The extension has to fit the outcome, because the batch routes by it: a video outcome
      // under "f0.png" would go to the image hook, which would not find it and would answer its
      // default success.
      std::string n = testing::numbered("f", static_cast<long long>(i), is_video ? ".mp4" : ".png");
      if (is_video) rec.video_outcomes.emplace(n, std::get<1>(c.outcomes[i]));
      else rec.outcomes.emplace(n, std::get<0>(c.outcomes[i]));
      files.push_back(entry("/in/" + n, n));
    }
    FakeApp app;
    auto r = compress_images(&app, files, "", json::object(), rec.hooks(1));
    ASSERT_TRUE(r.ok());
    rec.wait_finished();
    // True even in the case where all files failed. The flag says that the batch ran to its end;
    // the failures show in the counts and in the history's status.
    EXPECT_EQ((*r)["success"], true);
    EXPECT_EQ((*r)["totalOriginalSize"], c.original);
    EXPECT_EQ((*r)["totalCompressedSize"], c.compressed);
    EXPECT_EQ((*r)["failedCompressionsCount"], c.failed);
    ASSERT_EQ(rec.history.size(), 1u);
    EXPECT_EQ(rec.history[0]["status"], c.status);
    EXPECT_EQ(rec.history[0]["userId"], "anonymous");
    EXPECT_EQ(rec.history[0]["reasons"], json(c.reasons));
    std::vector<std::string> errors;
    for (auto& e : progress(app))
      if (e["status"] == "error") errors.push_back(e["errorMessage"]);
    EXPECT_EQ(errors, c.errors);
    // One byte of three saved is 33.33 percent, rounded to one decimal in the answer.
    if (std::string(c.name) == "one third") { EXPECT_EQ((*r)["totalSavingsPercentage"].get<double>(), 33.3); }
    if (std::string(c.name) == "a video") {
      for (auto& e : progress(app)) {
        if (e["status"] == "Done") {
          EXPECT_EQ(e["compressedFilePath"], "/out/f0.mp4");
          EXPECT_EQ(e["actualOutputFormat"], "mp4");
          EXPECT_EQ(e["durationMs"], 5);
        }
      }
      json answered = clip;
      answered["sourcePath"] = "/in/f0.mp4";  // the batch names every result's source
      EXPECT_EQ((*r)["results"][0].dump(), answered.dump()) << "the video's record as it answered";
    }
    if (std::string(c.name) == "all fail") {
      EXPECT_EQ(
          (*r)["results"][0].dump(),
          R"({"compressedFileSize":0,"error":"Cannot read input file a: x","originalFileName":"f0.mp4","originalFileSize":0,"sourcePath":"/in/f0.mp4","success":false})");
    }
  }
}

// A per-file step held on a latch until the test lets it go.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  // Once open it stays open, so a job that arrives after release() passes straight through instead
  // of blocking for good.
  bool open = false;
  // Counts arrivals and never goes down, so wait_for_waiting(2) is met by two jobs having arrived,
  // however quickly they move on.
  int waiting = 0;
  void wait() {
    std::unique_lock<std::mutex> l(mu);
    ++waiting;
    // Jobs and the test share one condition variable, so everyone is woken and each checks its own
    // predicate.
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  // Lets a test act at a known moment, when n jobs are inside their step, without guessing at
  // sleep times. After 10 seconds it records a failure in place of waiting on.
  void wait_for_waiting(int n) {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return waiting >= n; }));
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(BatchCancel, HeldJobsCancelWithinBoundAndLateMessagesDiscarded) {
  Recorder rec;
  Latch latch;
  FakeApp app;
  auto hooks = rec.hooks(2);
  auto inner = hooks.compress_image;
  std::atomic<int> calls{0};
  // Captures the test's locals by reference. The pool still calls this after compress_images has
  // answered, so calls, latch and inner have to live until wait_finished() returns.
  hooks.compress_image = [&](const CompressionJob& j, const std::string& o, const CompressFileEnv& env) {
    ++calls;
    if (j.index >= 2) latch.wait();  // the first two finish at once, the next two are held
    return inner(j, o, env);
  };
  json files = json::array();
  // All ten share one path, and the first nine one name, so records matched by name or path would
  // collapse into fewer. Sizes run from 100 to 109, which lets the totals below show which files
  // were counted.
  for (int i = 0; i < 10; ++i) files.push_back(entry("/in/same.jpg", i == 9 ? "last.gif" : "same.jpg", 100 + i));
  auto fut = std::async(std::launch::async, [&] { return compress_images(&app, files, "", json::object(), hooks); });
  latch.wait_for_waiting(2);
  // Both finished files have been received once two later jobs are running on the two threads.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Finished files are announced from another thread, so the test polls for the second "Done".
  // Cancelling earlier could catch a finished file before it was received and change the counts
  // below.
  while (std::chrono::steady_clock::now() < deadline) {
    int done = 0;
    for (auto& e : progress(app)) done += e["status"] == "Done";
    if (done == 2) break;
    std::this_thread::sleep_for(5ms);
  }
  auto t0 = std::chrono::steady_clock::now();
  cancel_compression(&app);
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);  // seen within a tick, jobs still held
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(waited, 2s);
  auto r = fut.get();
  ASSERT_TRUE(r.ok());
  // The two held jobs are let go after the answer is in hand. They now finish late, and what they
  // report must not show up in the results or the events.
  latch.release();
  rec.wait_finished();

  EXPECT_EQ((*r)["success"], false);
  EXPECT_EQ((*r)["message"], "Compression cancelled by user");
  const auto& results = (*r)["results"];
  ASSERT_EQ(results.size(), 10u);  // 2 results + 8 cancelled-file records, although all share a name
  std::uint64_t cancelled_sizes = 0;
  for (size_t i = 2; i < 10; ++i) {
    EXPECT_EQ(results[i]["status"], "cancelled");
    cancelled_sizes += results[i]["originalFileSize"].get<std::uint64_t>();
  }
  // A file that never finished is recorded with its compressed size equal to its original, so it
  // adds no saving, and with a format taken from its name, here "gif" from last.gif.
  EXPECT_EQ(
      results[9].dump(),
      R"({"actualOutputFormat":"gif","compressedFileName":null,"compressedFileSize":109,"error":"Compression cancelled by user","originalFileName":"last.gif","originalFileSize":109,"skipped":false,"sourcePath":"/in/same.jpg","status":"cancelled"})");
  // The two finished files bring the canned 100 bytes each, not their listed sizes. The other
  // eight bring 102 to 109, together 844, so the totals are 1044 and 944.
  EXPECT_EQ((*r)["totalOriginalSize"], 200 + cancelled_sizes);
  EXPECT_EQ((*r)["totalCompressedSize"], 100 + cancelled_sizes);
  // Two jobs that finished and two that were held.
  EXPECT_EQ(calls.load(), 4);  // jobs not started when the cancel came never ran

  auto ev = progress(app);
  // The command's own "cancelled" first (total 0), then the batch's (completed 2, total 10); nothing after.
  std::vector<json> cancels;
  for (auto& e : ev)
    if (e["status"] == "cancelled") cancels.push_back(e);
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[0].dump(), R"({"completed":0,"percent":0,"status":"cancelled","total":0})");
  EXPECT_EQ(cancels[1].dump(), R"({"completed":2,"percent":0,"status":"cancelled","total":10})");
  // Read after the held jobs have ended, so a late "Done" of theirs would stand behind the batch's
  // own "cancelled" and fail this.
  EXPECT_EQ(ev.back(), cancels[1]);

  ASSERT_EQ(rec.history.size(), 1u);
  EXPECT_EQ(rec.history[0]["status"], "cancelled");
  EXPECT_EQ(rec.history[0]["isCancelled"], true);
  EXPECT_EQ(rec.history[0]["reasons"], json({"Cancelled by user", "Compression cancelled by user"}));
}

TEST(BatchCancel, CancelWithNothingRunningThenNextBatchRuns) {
  FakeApp app;
  // With no batch running there is nothing to stop, yet the event is sent. The request must not be
  // remembered either, or the batch started below would end cancelled.
  cancel_compression(&app);
  EXPECT_EQ(progress(app).back().dump(), R"({"completed":0,"percent":0,"status":"cancelled","total":0})");
  Recorder rec;
  auto r = compress_images(&app, json::array({entry("/in/a.jpg", "a.jpg")}), "", json::object(), rec.hooks());
  ASSERT_TRUE(r.ok());
  rec.wait_finished();
  EXPECT_EQ((*r)["success"], true);
}

TEST(BatchCancel, TwoConcurrentBatches) {
  // A is cancelled; B starts after the cancel and must neither undo it nor be cancelled by it.
  FakeApp app;
  Recorder ra, rb;
  Latch latch;
  auto ha = ra.hooks(1);
  auto inner = ha.compress_image;
  ha.compress_image = [&](const CompressionJob& j, const std::string& o, const CompressFileEnv& env) {
    latch.wait();
    return inner(j, o, env);
  };
  json fa = json::array({entry("/in/a1.jpg", "a1.jpg", 10), entry("/in/a2.jpg", "a2.jpg", 20)});
  auto fut_a = std::async(std::launch::async, [&] { return compress_images(&app, fa, "", json::object(), ha); });
  latch.wait_for_waiting(1);
  cancel_compression(&app);
  // Runs to its end on this thread while A's job is still held, so the two batches really overlap.
  auto rb_result = compress_images(&app, json::array({entry("/in/b.jpg", "b.jpg")}), "", json::object(), rb.hooks());
  latch.release();
  auto ra_result = fut_a.get();
  ra.wait_finished();
  rb.wait_finished();
  ASSERT_TRUE(ra_result.ok());
  ASSERT_TRUE(rb_result.ok());
  EXPECT_EQ((*ra_result)["success"], false);
  // a1.jpg was held in its step and a2.jpg never started; both are still accounted for with a
  // record.
  EXPECT_EQ((*ra_result)["results"].size(), 2u);
  EXPECT_EQ((*rb_result)["success"], true);
  EXPECT_EQ((*rb_result)["successfulCompressionsCount"], 1);

  // Both running when the cancel comes: both end cancelled.
  Recorder rc, rd;
  Latch l2;
  auto hold = [&](Recorder& rec) {
    auto h = rec.hooks(1);
    auto in = h.compress_image;
    // The wrapped hook is copied into the closure because it is a local of hold and would be gone
    // by the time a pool thread calls it. The latch and the Recorder live in the test and can be
    // held by reference.
    h.compress_image = [&l2, in](const CompressionJob& j, const std::string& o, const CompressFileEnv& env) {
      l2.wait();
      return in(j, o, env);
    };
    return h;
  };
  auto hc = hold(rc), hd = hold(rd);
  auto fc = std::async(std::launch::async, [&] { return compress_images(&app, fa, "", json::object(), hc); });
  auto fd = std::async(std::launch::async, [&] { return compress_images(&app, fa, "", json::object(), hd); });
  // Each batch has a single worker, so two arrivals mean that both batches are running, not that
  // one has two jobs under way.
  l2.wait_for_waiting(2);
  cancel_compression(&app);
  // Both answers have to come while the latch is still closed: a batch that the cancel did not
  // reach would wait here for its held job.
  auto c = fc.get(), d = fd.get();
  l2.release();
  rc.wait_finished();
  rd.wait_finished();
  EXPECT_EQ((*c)["success"], false);
  EXPECT_EQ((*d)["success"], false);
}

TEST(BatchCancel, OnlyOwnHydratedCopiesAreRemoved) {
  auto tmp = temp_dir();
  // Both conditions are met here: the name prefix and the system's temporary folder. The other two
  // files miss one each, the folder or the prefix, and neither may be deleted. The time in the
  // name keeps runs from meeting each other's files.
  fs::path ours = tmp / ("qv_hydrate_" + std::to_string(now_ms()) + "_pic.jpg");
  TempDir t;
  fs::path theirs = t / "qv_hydrate_1_pic.jpg";  // right prefix, wrong folder
  fs::path plain = tmp / ("user-file-" + std::to_string(now_ms()) + ".jpg");
  for (auto& p : {ours, theirs, plain}) std::ofstream(p) << "x";
  EXPECT_TRUE(is_own_hydrated_copy(ours.string()));
  EXPECT_FALSE(is_own_hydrated_copy(theirs.string()));
  EXPECT_FALSE(is_own_hydrated_copy(plain.string()));

  Recorder rec;
  FakeApp app;
  json files = json::array({json{{"path", "/cloud/pic.jpg"}, {"name", "pic.jpg"}, {"hydratedPath", ours.string()}},
                            json{{"path", "/cloud/p2.jpg"}, {"name", "p2.jpg"}, {"hydratedPath", theirs.string()}},
                            json{{"path", "/cloud/p3.jpg"}, {"name", "p3.jpg"}, {"hydratedPath", plain.string()}}});
  ASSERT_TRUE(compress_images(&app, files, "", json::object(), rec.hooks()).ok());
  rec.wait_finished();
  // The job reads the local copy but keeps the cloud path as its source, so results and events
  // name the file the user picked.
  EXPECT_EQ(rec.images[0].input_path, ours.string());
  EXPECT_EQ(rec.images[0].source_path, "/cloud/pic.jpg");
  // The canned hook touches no file, so the removal is the batch's own doing, once the file has
  // been handled.
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(theirs));
  EXPECT_TRUE(fs::exists(plain));
  // This one lies in the shared temporary folder, outside the TempDir that cleans up after itself,
  // so the test removes it by hand.
  fs::remove(plain);
}

// A PNG of w x h pixels at `path`: the pool estimates a job by its header.
void write_png(const fs::path& path, std::uint32_t w, std::uint32_t h) {
  auto bytes = encode_image_bytes(testing::gradient(w, h), ImageFormat::PNG, 100);
  // An assertion in a helper ends the helper alone: the calling test goes on without the file and
  // fails at its own checks.
  ASSERT_TRUE(bytes.ok());
  testing::write_all(path, *bytes);
}

TEST(BatchPool, LargestWorkStartsFirstAndResultsKeepTheListsOrder) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::uint32_t>> sides = {
      {"a.png", 20}, {"b.png", 300}, {"c.png", 80}, {"d.png", 600}};
  json files = json::array();
  for (const auto& [name, side] : sides) {
    // Gives 20 x 13, 300 x 200, 80 x 53 and 600 x 400 pixels, so the expected start order is d, b,
    // c, a, which differs from the listed order in every place but the third.
    write_png(dir / name, side, side * 2 / 3);
    files.push_back(entry((dir / name).string(), name));
  }
  files.push_back(entry("/in/missing.jpg", "missing.jpg"));  // no estimate at all: last
  Recorder rec;
  FakeApp app;
  auto r = compress_images(&app, files, "", json::object(), rec.hooks(1));
  ASSERT_TRUE(r.ok());
  rec.wait_finished();
  std::vector<std::string> started;
  for (const auto& j : rec.images) started.push_back(j.name);
  // Starting the largest first keeps a long job from being left alone at the end. With one worker
  // the order in which the hook is called is the order in which jobs were started.
  EXPECT_EQ(started, (std::vector<std::string>{"d.png", "b.png", "c.png", "a.png", "missing.jpg"}));
  std::vector<std::string> listed, done;
  for (const auto& res : (*r)["results"]) listed.push_back(res["originalFileName"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"a.png", "b.png", "c.png", "d.png", "missing.jpg"}));
  ASSERT_EQ(rec.history.size(), 1u);
  std::vector<std::string> recorded;
  for (const auto& res : rec.history[0]["files"]) recorded.push_back(res["originalFileName"]);
  // The answer and the history both go back to the listed order, although neither the starts nor
  // the finishes followed it.
  EXPECT_EQ(recorded, listed);
  // The progress events tell the files as they finish.
  for (auto& e : progress(app))
    if (e["status"] == "Done") done.push_back(e["originalFileName"]);
  EXPECT_EQ(done, started);
}

TEST(BatchPool, QuantiserThreadsAreTheCoresSharedOutAmongWorkers) {
  struct Case {
    unsigned cores, workers;
    int threads;
  };
  // Whole division, with at least one thread: 7 cores for 2 workers give 3 each. Zero workers
  // count as one, and zero cores as four, the same fallback as for the pool's size: four workers
  // then get 1 thread and one worker gets 4.
  for (const Case& c : std::vector<Case>{
           {8, 8, 1}, {8, 2, 4}, {8, 1, 8}, {16, 8, 2}, {3, 3, 1}, {7, 2, 3}, {8, 0, 8}, {0, 4, 1}, {0, 1, 4}}) {
    EXPECT_EQ(quantiser_threads_for(c.cores, c.workers), c.threads) << c.cores << " cores, " << c.workers;
  }
}

TEST(BatchPool, ImageAndVideoWorkRunAsBatchWorkAtTheCallersNice) {
  // A batch takes its share beside other programs (its nice stays the caller's) and gives way to
  // the window on a wake-up (the batch policy); the caller's own thread keeps the usual policy.
  const int caller = thread_nice();
  ASSERT_FALSE(runs_as_background_work());
  using Seen = std::pair<bool, int>;  // batch policy, nice
  std::mutex mu;
  std::vector<Seen> images, videos;
  // Policy and nice belong to a thread on Linux, so this has to be called on the thread it is
  // meant to describe: inside a hook for a worker, at the end of the test for the caller.
  auto seen = [] { return Seen{runs_as_background_work(), thread_nice()}; };
  Recorder rec;
  BatchHooks h = rec.hooks(4);
  // The recorder's hook is taken out first and captured by value. Going through h.compress_image
  // inside the replacement would make it call itself.
  auto image = h.compress_image;
  h.compress_image = [&, image](const CompressionJob& job, const std::string& out, const CompressFileEnv& env) {
    {
      std::lock_guard<std::mutex> l(mu);
      images.push_back(seen());
    }
    return image(job, out, env);
  };
  auto video = h.compress_video;
  h.compress_video = [&, video](AppHandle* app, const CompressionJob& job, const std::string& out,
                                const VideoJobEnv& env) {
    {
      std::lock_guard<std::mutex> l(mu);
      videos.push_back(seen());
    }
    return video(app, job, out, env);
  };
  FakeApp app;
  json files = json::array({entry("/in/a.jpg", "a.jpg"), entry("/in/b.jpg", "b.jpg"), entry("/in/c.jpg", "c.jpg"),
                            entry("/in/clip.mp4", "clip.mp4"), entry("/in/film.mkv", "film.mkv")});
  ASSERT_TRUE(compress_images(&app, files, "", json::object(), h).ok());
  rec.wait_finished();
  EXPECT_EQ(images, std::vector<Seen>(3, Seen{true, caller}));
  EXPECT_EQ(videos, std::vector<Seen>(2, Seen{true, caller}));
  // The batch must change its own threads and not the one that called it, whose policy is as it
  // was before.
  EXPECT_EQ(seen(), (Seen{false, caller}));
  // The next batch's threads are the same, whichever pool thread starts them.
  images.clear();
  videos.clear();
  Recorder again;
  BatchHooks h2 = again.hooks(4);
  // These closures still record into the lists above and forward to the first Recorder, which
  // therefore has to stay alive. The second one supplies the rest, above all a fresh promise for
  // its own wait.
  h2.compress_image = h.compress_image;
  h2.compress_video = h.compress_video;
  ASSERT_TRUE(compress_images(&app, files, "", json::object(), h2).ok());
  again.wait_finished();
  EXPECT_EQ(images, std::vector<Seen>(3, Seen{true, caller}));
  EXPECT_EQ(videos, std::vector<Seen>(2, Seen{true, caller}));
}

TEST(BatchPool, EachWorkersQuantiserRunsWithItsShareOfTheCores) {
  // PNG to PNG through the real pipeline; a large file (its length alone counts) shrinks the pool.
  struct Case {
    unsigned cores;
    std::uint64_t large;  // 0: none
    unsigned pool;
    int threads;
  };
  // The pool's size comes first, the threads are what is left per worker: 40 MiB on 8 cores gives
  // 2 workers with 4 threads, 120 MiB gives one worker with all 8, and 16 cores with the pool
  // capped at 8 give 2 each.
  for (const Case& c :
       std::vector<Case>{{8, 0, 8, 1}, {8, 40ull << 20, 2, 4}, {8, 120ull << 20, 1, 8}, {16, 0, 8, 2}}) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores, pool " + std::to_string(c.pool));
    TempDir dir;
    json files = json::array();
    for (int i = 0; i < 8; ++i) {
      const std::string name = testing::numbered("q", i, ".png");
      write_png(dir / name, 160, 140);
      files.push_back(entry((dir / name).string(), name));
    }
    if (c.large) {
      std::ofstream(dir / "large.png") << "x";
      // Lengthening the file sets its size without writing that much data. It is no image, so the
      // hook below answers for it before the real pipeline would open it.
      fs::resize_file(dir / "large.png", c.large);
      files.push_back(entry((dir / "large.png").string(), "large.png"));
    }
    Recorder rec;
    auto hooks = rec.hooks(c.cores);
    // The real per-file step, not the recorder's canned one: the quantiser has to run for its
    // thread count to be seen.
    const auto real = default_batch_hooks().compress_image;
    std::set<int> seen;
    hooks.compress_image = [&](const CompressionJob& j, const std::string& o, const CompressFileEnv& env) {
      {
        std::lock_guard<std::mutex> l(rec.mu);
        // A set, so one expected value means that every job was handed the same share, whichever
        // worker ran it.
        seen.insert(env.encode_threads);
      }
      if (j.name == "large.png") return Result<FileCompressionResult>(make_error("only its length counts"));
      return real(j, o, env);
    };
    // The counter belongs to the whole process, so a wider team from an earlier case or test would
    // spoil this one.
    widest_team = 0;
    FakeApp app;
    auto r =
        compress_images(&app, files, (dir / "out").string(), json{{"quality", 80}, {"outputFormat", "png"}}, hooks);
    ASSERT_TRUE(r.ok());
    rec.wait_finished();
    EXPECT_EQ(rec.pool, c.pool);
    EXPECT_EQ(seen, std::set<int>{c.threads});
    EXPECT_GE((*r)["successfulCompressionsCount"].get<int>(), 8);
    EXPECT_GT(widest_team.load(), 0u);  // the quantiser ran
    // An upper bound, not an equality: a region may ask for fewer threads than its share, but more
    // would put more threads to work than there are cores.
    EXPECT_LE(widest_team.load(), static_cast<unsigned>(c.threads));
  }
}

TEST(BatchPool, RunningJobsStayWithinTheMemoryBudget) {
  TempDir dir;
  json files = json::array();
  for (int i = 0; i < 6; ++i) {
    const std::string name = testing::numbered("p", i, ".png");
    write_png(dir / name, 300, 300);
    files.push_back(entry((dir / name).string(), name));
  }
  // Estimated with the same empty options as the batch uses, since options are an input of the
  // estimate. All six images have the same dimensions, so one figure serves for each.
  const std::uint64_t one =
      estimate_job((dir / "p0.png").string(), read_compression_options(json::object())).memory_bytes;
  // Makes sure the estimate is a real one: it has to exceed the 360000 bytes that 300 x 300 pixels
  // take at four bytes each. An estimate of zero would leave the limits below without meaning.
  ASSERT_GT(one, 300u * 300 * 4);
  // Room for two jobs; then room for none, so each runs alone.
  for (auto [limit, most] : {std::pair<std::uint64_t, int>{one * 2 + one / 2, 2}, {one / 2, 1}}) {
    SCOPED_TRACE(limit);
    Recorder rec;
    auto hooks = rec.hooks(4);
    // At two and a half times the estimate two jobs fit and a third does not. At half of it not
    // even one fits, yet all six must succeed, so a job larger than the whole budget has to be let
    // through when nothing else is held.
    hooks.memory_budget = std::make_shared<MemoryBudget>(limit);
    auto inner = hooks.compress_image;
    std::atomic<int> running{0}, peak{0};
    hooks.compress_image = [&](const CompressionJob& j, const std::string& o, const CompressFileEnv& env) {
      const int now = ++running;
      // Raises the peak to now unless another job has already stored a higher value; a failed
      // exchange reloads p and the comparison is made again.
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {}
      // Holds each job long enough for the other workers to overlap with it if the budget lets
      // them. Without this the jobs could pass one by one and the peak would prove nothing.
      std::this_thread::sleep_for(20ms);
      --running;
      return inner(j, o, env);
    };
    FakeApp app;
    auto r = compress_images(&app, files, "", json::object(), hooks);
    ASSERT_TRUE(r.ok());
    rec.wait_finished();
    // The budget leaves the pool at its 4 workers. It limits how many of them have a job running
    // at the same time.
    EXPECT_EQ(rec.pool, 4u);
    EXPECT_EQ((*r)["successfulCompressionsCount"], 6);
    EXPECT_LE(peak.load(), most);
    // What was taken for a job has been given back by the time the pool is done; anything left
    // over would shrink the budget for later batches that share it.
    EXPECT_EQ(hooks.memory_budget->held(), 0u);
  }
}

TEST(BatchPool, CancelReachesJobsWaitingForMemory) {
  TempDir dir;
  json files = json::array();
  for (int i = 0; i < 4; ++i) {
    const std::string name = testing::numbered("w", i, ".png");
    write_png(dir / name, 200, 200);
    files.push_back(entry((dir / name).string(), name));
  }
  Recorder rec;
  Latch latch;
  auto hooks = rec.hooks(4);
  hooks.memory_budget = std::make_shared<MemoryBudget>(1);  // one job at a time
  auto inner = hooks.compress_image;
  std::atomic<int> calls{0};
  hooks.compress_image = [&](const CompressionJob& j, const std::string& o, const CompressFileEnv& env) {
    ++calls;
    latch.wait();
    return inner(j, o, env);
  };
  FakeApp app;
  auto fut = std::async(std::launch::async, [&] { return compress_images(&app, files, "", json::object(), hooks); });
  // One job is now inside its step and holds the budget, so no other can start until it ends, and
  // it will not end before the latch opens.
  latch.wait_for_waiting(1);
  cancel_compression(&app);
  // The answer must not wait for the budget to come free: the running job is still held at this
  // point.
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  latch.release();
  rec.wait_finished();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(calls.load(), 1) << "the jobs waiting for memory never started";
  // The held job and the three that never ran all have a record.
  EXPECT_EQ((*r)["results"].size(), 4u);
  EXPECT_EQ(hooks.memory_budget->held(), 0u);
}

// Kept timestamps in a batch: the job's estimate reads the file before compress_file runs, so
// the times are taken before that read moves the access time.
TEST(BatchResult, KeptTimesAreTakenBeforeTheBatchReadsTheFile) {
  TempDir t;
  const fs::path src = t / "ts.png";
  // Four colours in full-colour PNG: the palette encoding is smaller, so the source is replaced.
  DecodedImage img = testing::gradient(96, 64);
  // i / 3 is the pixel's number, so its three channels get the same value, one of 0, 60, 120 and
  // 180. Pixel 5 gives 5 % 4 = 1 and so 60.
  for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<std::uint8_t>((i / 3 % 4) * 60);
  auto png = encode_image_bytes(img, ImageFormat::PNG, 0);
  ASSERT_TRUE(png.ok());
  std::ofstream(src, std::ios::binary) << *png;
  const timespec times[2] = {{978307200, 0}, {1104537600, 0}};  // accessed 2001, modified 2005
  // Set after the last write, which would move the modification time. The access time is older
  // than the modification time on purpose: under Linux's usual relatime rule such a file has its
  // access time updated by the next read, so a batch that took the times too late would be
  // noticed.
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  Recorder rec;
  BatchHooks h = rec.hooks(1);
  std::optional<FileTimes> handed;
  h.compress_image = [&](const CompressionJob& job, const std::string& out, const CompressFileEnv& env) {
    // Keeps what the batch handed over, so the test can tell times taken too late from times not
    // restored on the new file.
    handed = env.source_times;
    // Runs the real step with the env it was given; the canned answer would replace no file, and
    // there would be no times to restore.
    return compress_file(job.input_path, job.name, out, job.options, std::nullopt, env);
  };
  FakeApp app;
  auto r = compress_images(&app, json::array({entry(src.string(), "ts.png")}), "",
                           json{{"outputMode", "inplace"}, {"keepTimestamps", true}}, h);
  ASSERT_TRUE(r.ok());
  rec.wait_finished();
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->access.tv_sec, times[0].tv_sec);
  struct stat st {};
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  EXPECT_EQ((*r)["results"][0]["compressedFilePath"], src.string());
  // Guards the time checks that follow: a source left as it was would still have its modification
  // time, and that check would pass without anything having been restored.
  EXPECT_LT(st.st_size, static_cast<off_t>(png->size())) << "the source was replaced";
  EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
}

}  // namespace
}  // namespace qv
