// A batch answers only once every output it delivered is on the disk, and no worker waits for
// that: the syncs go through the delivery layer's file operations, which these tests record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "commands/compression/batch_run.h"
#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "engine/output/replace_file.h"
#include "unit/support/files.h"
#include "unit/support/photos.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::TempDir;

DecodedImage fine_ramp(std::uint32_t w, std::uint32_t h, unsigned seed) {
  return testing::ramp_photo(w, h, seed, {.first_step = 3, .seed_shift = 11, .span = 256, .divide = 2, .grain = 8});
}

std::pair<dev_t, ino_t> identity_of(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return {st.st_dev, st.st_ino};
}

// Records every sync the delivery layer makes: the file it was made on and the thread that made
// it. Each sync takes a little while, as a busy disk's do, so an answer that does not wait for
// them shows.
struct SyncRecorder {
  std::mutex mu;
  std::set<std::pair<dev_t, ino_t>> synced;
  std::set<std::thread::id> threads;
  int fail_with = 0;  // an errno every sync answers; 0: they succeed
  SyncRecorder() {
    replace_ops().fsync = [this](int fd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      std::lock_guard<std::mutex> l(mu);
      threads.insert(std::this_thread::get_id());
      if (fail_with) {
        errno = fail_with;
        return -1;
      }
      synced.insert(identity_of(fd));
      return 0;
    };
  }
  ~SyncRecorder() { reset_replace_ops(); }
};

// Records, in one order, every sync the delivery layer makes and every rename that gives a file
// a name, by the file they concern.
struct OrderRecorder {
  std::mutex mu;
  unsigned long next = 0;
  std::map<std::pair<dev_t, ino_t>, unsigned long> first_sync, named;
  OrderRecorder() {
    ReplaceOps& ops = replace_ops();
    ops.fsync = [this, real = ops.fsync](int fd) {
      const int r = real(fd);
      std::lock_guard<std::mutex> l(mu);
      first_sync.try_emplace(identity_of(fd), next++);
      return r;
    };
    auto naming = [this](auto real) {
      return [this, real](const char* from, const char* to) {
        struct stat st {};
        const bool known = ::stat(from, &st) == 0;
        const int r = real(from, to);
        std::lock_guard<std::mutex> l(mu);
        if (r == 0 && known) named[{st.st_dev, st.st_ino}] = next++;
        return r;
      };
    };
    ops.rename = naming(ops.rename);
    ops.rename_noreplace = naming(ops.rename_noreplace);
  }
  ~OrderRecorder() { reset_replace_ops(); }
};

struct Sources {
  std::vector<FileEntry> entries;
  std::map<std::string, DecodedImage> pixels;  // by name
};

Sources make_sources(const fs::path& folder, int n) {
  Sources s;
  for (int i = 0; i < n; ++i) {
    const bool png = i % 3 == 2;
    const std::string name = "pic" + std::to_string(i) + (png ? ".png" : ".jpg");
    DecodedImage img = fine_ramp(160, 120, static_cast<unsigned>(i));
    auto bytes = encode_image_bytes(img, png ? ImageFormat::PNG : ImageFormat::JPEG, 95);
    EXPECT_TRUE(bytes.ok());
    testing::write(folder / name, bytes.ok() ? *bytes : std::string());
    FileEntry e;
    e.path = (folder / name).string();
    e.name = name;
    s.entries.push_back(e);
    s.pixels[name] = std::move(img);
  }
  return s;
}

BatchHooks recording_hooks(std::mutex& mu, std::set<std::thread::id>& workers) {
  BatchHooks hooks = default_batch_hooks();
  auto real = hooks.compress_image;
  hooks.compress_image = [real, &mu, &workers](const CompressionJob& job, const std::string& out,
                                               const CompressFileEnv& env) {
    {
      std::lock_guard<std::mutex> l(mu);
      workers.insert(std::this_thread::get_id());
    }
    return real(job, out, env);
  };
  hooks.read_user = [] { return std::optional<json>(); };
  hooks.append_history = [](json) {};
  hooks.start_upload = [] {};
  hooks.hardware_threads = 4;
  return hooks;
}

TEST(BatchDurability, EveryOutputIsSyncedOffTheWorkersBeforeTheBatchAnswers) {
  TempDir t;
  const Sources src = make_sources(t / "src", 12);
  SyncRecorder rec;
  std::mutex mu;
  std::set<std::thread::id> workers;
  const json options = {{"quality", 80}, {"outputMode", "folder"}, {"onlyIfSmaller", false}};
  auto outcome = run_batch(nullptr, src.entries, (t / "out").string(), options, recording_hooks(mu, workers));
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // What was synced at the moment of the answer.
  std::set<std::pair<dev_t, ino_t>> synced;
  std::set<std::thread::id> sync_threads;
  {
    std::lock_guard<std::mutex> l(rec.mu);
    synced = rec.synced;
    sync_threads = rec.threads;
  }
  ASSERT_EQ(outcome->files.size(), src.entries.size());
  for (const auto& f : outcome->files) {
    ASSERT_TRUE(f.delivered()) << f.name << ": " << f.error;
    const std::string out = f.output_path();
    UniqueFd fd(::open(out.c_str(), O_RDONLY));
    ASSERT_TRUE(fd.ok()) << out;
    EXPECT_TRUE(synced.count(identity_of(fd.get()))) << out << " was not synced when the batch answered";
    auto back = decode_image_file(out);
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_GT(testing::psnr_rgb8(to_rgb8(*back), src.pixels.at(f.name)), 30) << out;
  }
  ASSERT_FALSE(workers.empty());
  for (const auto& id : sync_threads) EXPECT_FALSE(workers.count(id)) << "a worker waited for a sync";
}

TEST(BatchDurability, AnOutputWhoseSyncFailsIsAFailedEntry) {
  TempDir t;
  const Sources src = make_sources(t / "src", 3);
  SyncRecorder rec;
  rec.fail_with = EIO;
  std::mutex mu;
  std::set<std::thread::id> workers;
  const json options = {{"quality", 80}, {"outputMode", "folder"}, {"onlyIfSmaller", false}};
  auto outcome = run_batch(nullptr, src.entries, (t / "out").string(), options, recording_hooks(mu, workers));
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_EQ(outcome->files.size(), src.entries.size());
  EXPECT_EQ(outcome->failed, src.entries.size());
  for (const auto& f : outcome->files) {
    EXPECT_EQ(f.status, BatchFileStatus::Failed) << f.name;
    EXPECT_NE(f.error.find("Could not write the output to the disk"), std::string::npos) << f.error;
  }
  // What may not be on the disk never takes an output's name.
  EXPECT_TRUE(testing::names_in(t / "out").empty());
}

TEST(BatchDurability, NoOutputHasItsNameBeforeItsDataIsSynced) {
  struct Case {
    const char* what;
    json options;
    bool earlier_run;   // the output folder already holds the outputs of the same batch
    bool source_stays;  // besides an output under another name
  };
  const Case cases[] = {
      {"new names in an output folder", {{"outputMode", "folder"}}, false, true},
      {"names an earlier run left", {{"outputMode", "folder"}}, true, true},
      {"in place", {{"outputMode", "inplace"}}, false, true},
      {"in place, in a new format", {{"outputMode", "inplace"}, {"outputFormat", "webp"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const Sources src = make_sources(t / "src", 9);
    json options = c.options;
    options["quality"] = 80;
    options["onlyIfSmaller"] = false;
    std::mutex mu;
    std::set<std::thread::id> workers;
    const std::string out = (t / "out").string();
    if (c.earlier_run) {
      ASSERT_TRUE(run_batch(nullptr, src.entries, out, options, recording_hooks(mu, workers)).ok());
    }
    OrderRecorder rec;
    auto outcome = run_batch(nullptr, src.entries, out, options, recording_hooks(mu, workers));
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    bool any = false;
    for (const auto& f : outcome->files) {
      ASSERT_TRUE(f.delivered()) << f.name << ": " << f.error;
      if (f.status != BatchFileStatus::Succeeded) continue;
      any = true;
      const std::string path = f.output_path();
      UniqueFd fd(::open(path.c_str(), O_RDONLY));
      ASSERT_TRUE(fd.ok()) << path;
      const auto id = identity_of(fd.get());
      std::lock_guard<std::mutex> l(rec.mu);
      ASSERT_TRUE(rec.named.count(id)) << path << " took its name by no rename";
      ASSERT_TRUE(rec.first_sync.count(id)) << path << " was never synced";
      EXPECT_LT(rec.first_sync.at(id), rec.named.at(id)) << path << " had its name before its data was synced";
      auto back = decode_image_file(path);
      ASSERT_TRUE(back.ok()) << path;
      // WebP's halved chroma keeps less of the grain than JPEG at full chroma.
      EXPECT_GT(testing::psnr_rgb8(to_rgb8(*back), src.pixels.at(f.name)), 28) << path;
      if (path != f.source_path) { EXPECT_EQ(fs::exists(fs::path(f.source_path)), c.source_stays) << f.source_path; }
    }
    EXPECT_TRUE(any) << "no file was re-encoded";
  }
}

}  // namespace
}  // namespace qv
