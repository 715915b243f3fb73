// The batch's output folder: the dropped folders an entry came from, the entries left out as
// earlier outputs of the batch's own folder, and the folder made with the source trees mirrored.
#include "commands/compression/batch_output_folder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "engine/compression_options.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::TempDir;

TEST(BatchMirroring, FolderRoots) {
  std::vector<FileEntry> es = {
      read_file_entry(json{{"path", "/in/drop/a/x.jpg"}, {"relativePath", "a/x.jpg"}}),
      read_file_entry(json{{"path", "/in/drop/b/y.jpg"}, {"relativePath", "b/y.jpg"}}),
      read_file_entry(json{{"path", "C:\\in\\w\\z.jpg"}, {"relativePath", "w\\z.jpg"}}),
      read_file_entry(json{{"path", "/elsewhere/q.jpg"}, {"relativePath", "nope/q.jpg"}}),
      read_file_entry(json{{"path", "/x.jpg"}, {"relativePath", "x.jpg"}}),
      read_file_entry(json{{"path", "/in/f/x.jpg"}, {"fullSourcePath", "D:\\src\\f"}}),
  };
  EXPECT_EQ(folder_roots(es), (std::vector<std::string>{"/in/drop", "C:/in", "D:\\src\\f"}));
}

// An entry of a dropped folder `root` at `relative` below it.
FileEntry dropped_entry(const fs::path& root, const std::string& relative) {
  return read_file_entry(json{{"path", (root / relative).string()}, {"relativePath", relative}});
}

std::vector<std::string> input_paths(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

TEST(BatchInputs, EarlierOutputsInsideTheDroppedFolderAreLeftOut) {
  TempDir t;
  const fs::path photos = t / "photos";
  fs::create_directories(photos / "out/sub");
  fs::create_directories(photos / "outside");
  fs::create_directory_symlink(photos, t / "link");
  const std::vector<FileEntry> entries = {
      dropped_entry(photos, "a.jpg"),
      dropped_entry(photos, "out/a.jpg"),
      dropped_entry(photos, "out/sub/b.jpg"),
      dropped_entry(photos, "outside/c.jpg"),  // only a name like the output folder's
      // A file dropped by itself is the user's choice wherever it lies.
      read_file_entry(json{{"path", (photos / "out/d.jpg").string()}}),
  };
  const std::vector<std::string> kept = {(photos / "a.jpg").string(), (photos / "outside/c.jpg").string(),
                                         (photos / "out/d.jpg").string()};
  EXPECT_EQ(input_paths(batch_inputs(entries, (photos / "out").string(), read_compression_options(json::object()))),
            kept);
  EXPECT_EQ(input_paths(batch_inputs(entries, (photos / "out/").string(), read_compression_options(json::object()))),
            kept);
  EXPECT_EQ(input_paths(batch_inputs(entries, (t / "link/out").string(), read_compression_options(json::object()))),
            kept)
      << "the output folder named through a link";
  // In place, or into a folder elsewhere, every entry is an input.
  EXPECT_EQ(batch_inputs(entries, (photos / "out").string(), read_compression_options(json{{"outputMode", "inplace"}}))
                .size(),
            entries.size());
  EXPECT_EQ(batch_inputs(entries, (t / "elsewhere").string(), read_compression_options(json::object())).size(),
            entries.size());
  // The output folder dropped itself, or a folder within it: its files are the inputs.
  const std::vector<FileEntry> own = {dropped_entry(photos / "out", "a.jpg"),
                                      dropped_entry(photos / "out", "sub/b.jpg")};
  EXPECT_EQ(batch_inputs(own, (photos / "out").string(), read_compression_options(json::object())).size(), 2u);
  EXPECT_EQ(batch_inputs({dropped_entry(photos / "out/sub", "b.jpg")}, (photos / "out").string(),
                         read_compression_options(json::object()))
                .size(),
            1u);
}

TEST(BatchMirroring, MirrorsOnlyWhenTheStructureAndEmptyFoldersAreKept) {
  TempDir t;
  fs::create_directories(t / "src/a/empty");
  std::ofstream(t / "src/a/notes.txt") << "n";
  const std::vector<FileEntry> entries = {dropped_entry(t / "src", "a/p.jpg")};
  struct Case {
    const char* name;
    json options;
    bool mirrored;
  } cases[] = {
      {"defaults", json::object(), true},
      {"flat output", {{"preserveFolderStructure", false}}, false},
      {"no empty folders", {{"includeEmptyFolders", false}}, false},
      {"in place", {{"outputMode", "inplace"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = t / c.name / "deeper";
    prepare_output_folder(entries, out.string(), read_compression_options(c.options));
    EXPECT_TRUE(fs::is_directory(out)) << "the output folder is made in every case";
    EXPECT_EQ(fs::is_directory(out / "a/empty"), c.mirrored);
    EXPECT_EQ(fs::is_regular_file(out / "a/notes.txt"), c.mirrored);
  }
  // A blank folder, or one a NUL would cut short, makes nothing.
  const fs::path cut = t / "cut";
  prepare_output_folder(entries, cut.string() + std::string(1, '\0') + "x", read_compression_options(json::object()));
  prepare_output_folder(entries, "  ", read_compression_options(json::object()));
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_FALSE(fs::exists("  "));
}

}  // namespace
}  // namespace qv
