// What a batch is handed: the page's file entries read leniently, each job's options laid
// over the batch's, and which local copies of cloud files are the batch's own to remove.
#include "commands/compression/batch_jobs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "core/runtime.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::TempDir;

TEST(BatchEntries, ReadingAndMerging) {
  auto e = read_file_entry(json{{"file", {{"path", "/n/a.jpg"}, {"name", "a.jpg"}}}, {"size", -4}, {"type", "image"}});
  EXPECT_EQ(e.path, "/n/a.jpg");
  EXPECT_EQ(e.name, "a.jpg");
  EXPECT_FALSE(e.size);
  auto bad = read_file_entry(json(7));
  EXPECT_EQ(bad.path, "");
  EXPECT_EQ(bad.name, "");

  FileEntry fe = read_file_entry(json{{"path", "/p/x.jpg"},
                                      {"name", "x.jpg"},
                                      {"relativePath", "A/x.jpg"},
                                      {"overrides", {{"quality", 40}, {"relativePath", "B/x.jpg"}}}});
  json merged = merged_job_options(json{{"quality", 80}, {"outputFormat", "webp"}}, fe);
  EXPECT_EQ(merged, (json{{"quality", 40}, {"outputFormat", "webp"}, {"relativePath", "B/x.jpg"}}));
  EXPECT_EQ(merged_job_options(json("x"), fe), json("x"));  // a non-object is copied as it is
}

// A batch's options are read once; each job's are what reading its merged options would give.
TEST(BatchEntries, EachJobHasTheOptionsOfItsMergedEntry) {
  const json batches[] = {
      json{{"quality", 80}, {"outputFormat", "webp"}, {"relativePath", "given/x.jpg"}, {"videoCodec", "h265"}},
      json{{"codec", "vp9"}, {"metadata", {{"keepTimestamps", true}}}, {"targetSizeMB", "2"}},
      json::object(),
      json("x"),
      json(),
  };
  const json elements[] = {
      json{{"path", "/p/a.jpg"}, {"name", "a.jpg"}},
      json{{"path", "/p/a.jpg"}, {"name", "a.jpg"}, {"relativePath", "A/a.jpg"}},
      json{{"path", "/p/a.jpg"}, {"name", "a.jpg"}, {"relativePath", ""}, {"overrides", json::object()}},
      json{{"path", "/p/a.jpg"}, {"relativePath", "A/a.jpg"}, {"overrides", {{"quality", 40}, {"relativePath", "B"}}}},
      json{{"path", "/p/a.mp4"}, {"overrides", {{"videoCodec", "av1"}, {"keepTimestamps", false}}}},
  };
  for (const json& given : batches) {
    const BatchOptions batch = read_batch_options(given);
    EXPECT_EQ(batch.given, given);
    EXPECT_TRUE(batch.read == read_compression_options(given)) << given;
    for (const json& element : elements) {
      const FileEntry e = read_file_entry(element);
      EXPECT_TRUE(job_options(batch, e) == read_compression_options(merged_job_options(given, e)))
          << given << " " << element;
    }
  }
}

TEST(BatchEntries, EachMemberIsReadOnlyInItsOwnType) {
  const FileEntry full = read_file_entry(json{{"path", "/in/a.jpg"},
                                              {"name", "a.jpg"},
                                              {"hydratedPath", "/tmp/qv_hydrate_1_a.jpg"},
                                              {"size", 1234},
                                              {"relativePath", "d/a.jpg"},
                                              {"fullSourcePath", "/in/d"},
                                              {"file", {{"path", "/elsewhere/a.jpg"}}}});
  EXPECT_EQ(full.path, "/in/a.jpg") << "the entry's own path comes before its file's";
  EXPECT_EQ(full.hydrated_path, "/tmp/qv_hydrate_1_a.jpg");
  EXPECT_EQ(full.size, 1234u);
  EXPECT_EQ(full.relative_path, "d/a.jpg");
  EXPECT_EQ(full.full_source_path, "/in/d");
  EXPECT_TRUE(full.overrides.is_null());

  const FileEntry odd = read_file_entry(json{{"path", 5},
                                             {"name", json::array()},
                                             {"hydratedPath", false},
                                             {"size", "12"},
                                             {"relativePath", nullptr},
                                             {"overrides", "quality=10"},
                                             {"file", "a.jpg"}});
  EXPECT_EQ(odd.path, "");
  EXPECT_EQ(odd.name, "");
  EXPECT_FALSE(odd.hydrated_path);
  EXPECT_FALSE(odd.size);
  EXPECT_FALSE(odd.relative_path);
  EXPECT_TRUE(odd.overrides.is_null());
  // Overrides that are no object leave the batch's options as they are.
  EXPECT_EQ(merged_job_options(json{{"quality", 80}}, odd), (json{{"quality", 80}}));
}

// A cloud file's local copy is removed after its job only when the batch made it: a file of the
// copies' name elsewhere, a folder or a link of that name in the temporary folder are the user's.
TEST(BatchEntries, OnlyOwnHydratedCopiesAreRemovedAndNoLinkIsFollowed) {
  const fs::path tmp = temp_dir();
  const std::string stamp = std::to_string(now_ms());
  TempDir user;
  const fs::path target = user / "photo.jpg";
  std::ofstream(target) << "user";
  const fs::path ours = tmp / ("qv_hydrate_" + stamp + "_own.jpg");
  const fs::path link = tmp / ("qv_hydrate_" + stamp + "_link.jpg");
  const fs::path folder = tmp / ("qv_hydrate_" + stamp + "_dir");
  const fs::path elsewhere = user / "qv_hydrate_1_a.jpg";
  const fs::path linked_folder = tmp / ("qvtest-link-" + stamp);  // the temporary folder's name for the user's
  std::ofstream(ours) << "x";
  std::ofstream(elsewhere) << "x";
  fs::create_directory_symlink(user.path(), linked_folder);
  fs::create_symlink(target, link);
  fs::create_directory(folder);

  for (const fs::path& p : {link, folder, elsewhere, linked_folder / elsewhere.filename()}) {
    EXPECT_FALSE(is_own_hydrated_copy(p.string())) << p;
    remove_own_hydrated_copy(p.string());
  }
  EXPECT_FALSE(is_own_hydrated_copy(""));
  remove_own_hydrated_copy(std::nullopt);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::exists(target));

  EXPECT_TRUE(is_own_hydrated_copy(ours.string()));
  remove_own_hydrated_copy(ours.string());
  EXPECT_FALSE(fs::exists(ours));

  fs::remove(link);
  fs::remove(folder);
  fs::remove(linked_folder);
}

}  // namespace
}  // namespace qv
